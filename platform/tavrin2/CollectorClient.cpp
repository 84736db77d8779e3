/*
 * Sends each body to the collector as an HTTP POST through one libcurl handle kept for the
 * client's life, and maps the outcome to a Result. The constructor parses the address once and
 * keeps its origin for the transfer baseline; every Post resets the handle, reapplies that
 * baseline and its own options, then performs the transfer. Reply bytes reach the caller's string
 * through KeepReply, and AbortWhenDue polls the caller's atomic deadline. Any failure before or
 * during the transfer returns the default Answer: kRetry with status 0.
 */
#include "CollectorClient.h"

#include <curl/curl.h>

#include <algorithm>

#include "GzipBody.h"
#include "net/HeaderList.h"
#include "net/TransferBaseline.h"

namespace tavrin2 {
namespace {

constexpr std::size_t kMaxReply = 64 * 1024;

// Returns the full byte count even when it keeps less, because libcurl fails a transfer whose
// write callback reports fewer bytes. Example: with 65,000 bytes kept and a 1,000-byte chunk, 536
// are appended, 1,000 are returned, and later chunks are dropped.
size_t KeepReply(char* data, size_t size, size_t count, void* user) {
    auto& reply = *static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    if (reply.size() < kMaxReply) reply.append(data, std::min(bytes, kMaxReply - reply.size()));
    return bytes;
}

// libcurl calls this during the transfer (at least about once a second while it stalls).
int AbortWhenDue(void* abortAt, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // A nonzero return makes libcurl abort, so curl_easy_perform fails and Post returns its
    // default kRetry answer.
    return now >= static_cast<const std::atomic<int64_t>*>(abortAt)->load() ? 1 : 0;
}

CollectorClient::Result ResultOf(long status) {
    using Result = CollectorClient::Result;
    // Example: 204 is kAccepted, 413 kTooLarge, 503 kRetry, and 404 or 500 fall through to
    // kFailed.
    if (status >= 200 && status < 300) return Result::kAccepted;
    switch (status) {
        case 400:
        case 422:
            return Result::kRejected;
        case 413:
            return Result::kTooLarge;
        case 429:
        case 502:
        case 503:
        case 504:
            return Result::kRetry;
        default:
            return Result::kFailed;
    }
}

}  // namespace

CollectorClient::CollectorClient(const std::string& address, const std::string& caFile, bool gzip)
    : m_gzip(gzip), m_address(address), m_caFile(caFile) {
    const std::optional<net::UrlOrigin> origin = net::UrlOrigin::Parse(address);
    // An unparsable address leaves m_handle null and m_enabled false, so Post returns at once.
    if (!origin) return;
    m_origin = *origin;
    m_handle = net::NewCurlHandle();
    m_enabled = m_handle != nullptr;
}

CollectorClient::~CollectorClient() = default;

CollectorClient::Answer CollectorClient::Post(const std::string& body, const char* contentType,
                                              std::chrono::milliseconds timeout,
                                              const std::atomic<int64_t>& abortAt, std::string& reply) {
    reply.clear();
    if (!m_enabled) return {};
    // If compression fails, the raw body goes out and no Content-Encoding header is added.
    const bool gzip = m_gzip && GzipBody(body, m_compressed);
    const std::string& sent = gzip ? m_compressed : body;
    m_lastBodyBytes = sent.size();
    CURL* curl = m_handle.get();
    // Reset clears the previous call's options but, as libcurl documents, keeps open connections,
    // so a connection can be reused across posts.
    curl_easy_reset(curl);
    net::HeaderList headers;
    if (!net::TransferBaseline::Apply(curl, m_origin, m_caFile) ||
        !headers.Append("Content-Type", contentType) ||
        (gzip && !headers.Append("Content-Encoding", "gzip"))) {
        return {};
    }
    // At least 1 ms, because libcurl reads 0 as no timeout at all.
    const long timeoutMs = std::max<long>(1, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_URL, m_address.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl reads this buffer in place, so `sent` must stay untouched until perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &KeepReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenDue);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<int64_t>*>(&abortAt));

    Answer answer;
    if (curl_easy_perform(curl) != CURLE_OK) return answer;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.result = ResultOf(answer.status);
    // libcurl reads both forms (seconds, or an HTTP date) and gives 0 when there was none.
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0)
        answer.retryAfter = std::chrono::seconds(retryAfter);
    return answer;
}

}  // namespace tavrin2
