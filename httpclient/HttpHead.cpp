/*
 * Builds the request description. Each head gets a random UUID string as its request id. Post
 * bodies are appended piece by piece; a body that starts with "payload=" has everything after the
 * prefix URL-encoded. Multipart bodies are framed by a fixed boundary, and the closing step also
 * writes the multipart headers. GetDecoratekey caches the key under which identical requests are
 * coalesced. ShouldRetry decides whether a failed transfer is tried again and may sleep before it
 * does.
 */
#include "HttpHead.h"

#include <Poco/UUIDGenerator.h>

#include <chrono>
#include <thread>

#include "HttpSettings.h"
#include "HttpUtility.h"

namespace {

// sizeof minus one gives the prefix length without the terminator, which is 8.
constexpr char kPayloadPrefix[] = "payload=";

}  // namespace

HttpHead::HttpHead(VERB_TYPE verb)
    : m_verb(verb), m_requestId(Poco::UUIDGenerator::defaultGenerator().createRandom().toString()) {}

const std::string& HttpHead::DEFAULT_BOUNDARY() {
    static const std::string boundary = "---D514116929C24f35AE047F2B82C59B08";
    return boundary;
}

void HttpHead::AddPostData(const std::string& data) {
    m_verb = VERB_POST;
    // Testing rfind at position 0 checks only for a leading prefix. For example, "payload=a b"
    // becomes "payload=" followed by UrlEncode("a b"). This overload also switches the verb to
    // POST.
    if (data.rfind(kPayloadPrefix, 0) == 0) {
        m_postData += kPayloadPrefix + UrlEncode(data.substr(sizeof(kPayloadPrefix) - 1));
    } else {
        m_postData += data;
    }
}

void HttpHead::AddPostData(const void* bytes, size_t n) {
    // This overload leaves m_verb alone; multipart parts still become POST through their first
    // string append.
    if (n > 0) m_postData.append(static_cast<const char*>(bytes), n);
}

void HttpHead::AddMultipartFormData(const std::string& name, const void* data, size_t n,
                                    const char* fileName) {
    AddPostData("--" + DEFAULT_BOUNDARY() + "\r\n");
    AddPostData("Content-Disposition: form-data; name=\"" + name + "\"");
    // With a null fileName the part gets no filename attribute; the string-value overload relies
    // on this.
    if (fileName != nullptr) AddPostData(std::string("; filename=\"") + fileName + "\"");
    AddPostData(std::string("\r\n\r\n"));
    AddPostData(data, n);
    AddPostData(std::string("\r\n"));
}

void HttpHead::AddMultipartFormData(const std::string& name, const std::string& value) {
    AddMultipartFormData(name, value.data(), value.size(), nullptr);
}

void HttpHead::EndMultipartFormData() {
    // Must follow the last part, because Content-Length is taken from the body size at this
    // moment, closing boundary included.
    m_postData += "--" + DEFAULT_BOUNDARY() + "--\r\n";
    m_multipartHeader += "Accept: */*\r\n";
    m_multipartHeader += "Content-Type: multipart/form-data; boundary=" + DEFAULT_BOUNDARY() + "\r\n";
    m_multipartHeader += "Content-Length: " + std::to_string(m_postData.size()) + "\r\n";
}

int64_t HttpHead::NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void HttpHead::InitDispatchTimeStamp() { m_dispatchTimeStamp = NowSeconds(); }

void HttpHead::ResetRequestTimeStamp() { m_requestTimeStamp = NowSeconds(); }

const std::string& HttpHead::GetDecoratekey() {
    // Built once, on the first call. Later changes to the URL, body or extra headers do not change
    // the key, so it must be read only after the head is complete.
    if (m_decorateKey.empty()) m_decorateKey = m_url + " " + m_postData + " " + m_extraHeader;
    return m_decorateKey;
}

bool HttpHead::ShouldRetry(CURLcode result, bool noWait) {
    if (!m_bAutoRetry) return false;
    switch (result) {
        case CURLE_PARTIAL_FILE:
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_AGAIN:
            break;
        default:
            return false;
    }
    if (m_leftRetryTimes == 0) return false;
    int waitMs = 0;
    // The wait is indexed by the retries left: 3 uses retryWaitsMs[0], 2 uses [1] and 1 uses [2].
    // Other counts, or noWait, retry without sleeping.
    if (!noWait && m_leftRetryTimes >= 1 && m_leftRetryTimes <= 3) {
        waitMs = HttpSettings::Current().retryWaitsMs[3 - m_leftRetryTimes];
    }
    // The sleep blocks the calling thread.
    if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    // The count goes down after the wait, so the index above reflects the count before this retry.
    --m_leftRetryTimes;
    return true;
}
