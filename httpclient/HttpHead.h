#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class RangeController;
class ResponseHeaderCallback;

// A value that one thread writes while another reads it, but that copies like a plain field.
template <typename T>
class CopyableAtomic {
public:
    CopyableAtomic(T value = T{}) : m_value(value) {}
    CopyableAtomic(const CopyableAtomic& other) : m_value(other.m_value.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& other) {
        m_value.store(other.m_value.load());
        return *this;
    }
    CopyableAtomic& operator=(T value) {
        m_value.store(value);
        return *this;
    }
    operator T() const { return m_value.load(); }

private:
    std::atomic<T> m_value;
};

// The caller's description of one HTTP request. Plain value: a copy names the same request (the request
// id is copied). The client copies it into a shared record at submission; from then on only the worker
// that runs the request writes that record. No lock: the caller must not share its own copy across threads.
class HttpHead {
public:
    enum VERB_TYPE : int32_t { VERB_GET = 0, VERB_POST = 1, VERB_DELETE = 3, VERB_PUT = 4 };

    explicit HttpHead(VERB_TYPE verb = VERB_GET);

    static const std::string& DEFAULT_BOUNDARY();

    // Sets VERB_POST; a text starting with "payload=" has the rest percent-encoded.
    void AddPostData(const std::string& data);
    // Raw bytes; the verb is not touched.
    void AddPostData(const void* bytes, size_t n);
    void AddMultipartFormData(const std::string& name, const void* data, size_t n, const char* fileName);
    void AddMultipartFormData(const std::string& name, const std::string& value);
    // Closes the body and fills m_multipartHeader; call once, after the last part.
    void EndMultipartFormData();

    const std::string& GetPostData() const { return m_postData; }
    const std::string& GetRequestId() const { return m_requestId; }
    const std::string& GetHash() const { return m_hash; }
    void SetHash(const std::string& hash) { m_hash = hash; }
    uint32_t GetLeftRetryTimes() const { return m_leftRetryTimes; }
    int64_t GetDispatchTimeStamp() const { return m_dispatchTimeStamp; }
    void InitDispatchTimeStamp();
    int64_t GetRequestTimeStamp() const { return m_requestTimeStamp; }
    void ResetRequestTimeStamp();
    std::shared_ptr<RangeController> GetRangerController() const { return m_rangeController; }
    void SetRangeController(std::shared_ptr<RangeController> controller) {
        m_rangeController = std::move(controller);
    }
    std::shared_ptr<ResponseHeaderCallback> GetHeaderCallback() const { return m_headerCallback; }
    void SetResponseHeaderCallback(std::shared_ptr<ResponseHeaderCallback> callback) {
        m_headerCallback = std::move(callback);
    }

    // Coalescing key: URL, body and extra headers; computed once and cached.
    const std::string& GetDecoratekey();

    // Whether a failed transfer is tried again. Blocks the calling thread for the retry pause (1, 3, 5 s by
    // default) unless noWait; consumes one retry when it answers true.
    bool ShouldRetry(CURLcode result, bool noWait);

    static int64_t NowSeconds();

    std::string m_postData;
    CopyableAtomic<int64_t> m_dispatchTimeStamp{0};
    CopyableAtomic<int64_t> m_requestTimeStamp{0};
    VERB_TYPE m_verb;
    std::string m_url;
    std::string m_host;
    std::string m_multipartHeader;
    std::string m_extraHeader;
    bool m_bUseCookieJar = false;
    bool m_bCollectCookie = false;
    bool m_bRecordLocalIp = false;
    std::string m_downloadPath;
    std::string m_uploadPath;
    bool m_bHttp2 = false;
    bool m_bApplyTimeout = true;
    int32_t m_timeout = 0;
    int32_t m_connectTimeout = 0;
    // A transfer that moves fewer than m_lowSpeedBytesPerSecond over m_lowSpeedSeconds ends as timed out;
    // 0 keeps the client's stall rule (HttpSettings::stallSeconds at one byte a second).
    int32_t m_lowSpeedBytesPerSecond = 0;
    int32_t m_lowSpeedSeconds = 0;
    // Whole-transfer limit in seconds for a transfer that has no time-out of its own (a file transfer);
    // 0: none.
    int32_t m_deadlineSeconds = 0;
    // The most bytes a body kept in memory may have; a longer one ends the transfer as REQUEST_TOO_LARGE
    // (counted on the bytes received, whatever the headers announced). 0: no limit.
    int64_t m_maxBodyBytes = 0;
    bool m_bNotifyOnMainThread = true;
    bool m_bHighPriority = false;
    bool m_bLowPriority = false;
    bool m_bAutoRetry = true;
    bool m_bDiscardBody = false;
    bool m_bResume = false;
    std::string m_requestId;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    std::shared_ptr<RangeController> m_rangeController;
    std::function<std::string(const std::string&)> m_postDataLogFilter;
    std::function<std::string(const std::string&)> m_urlLogFilter;
    uint32_t m_leftRetryTimes = 3;
    std::shared_ptr<ResponseHeaderCallback> m_headerCallback;
    std::string m_hash;
    std::string m_decorateKey;
};
