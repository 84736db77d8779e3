#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/CurlHandle.h"
#include "net/UrlOrigin.h"

namespace tavrin2 {

// POSTs batches to the collector over libcurl, reusing one connection, with the transfer baseline
// every handle of the system gets: only absolute http and https addresses are accepted, redirects are
// not followed and TLS peers are verified. Used by one thread only.
class CollectorClient {
public:
    enum class Result {
        kAccepted,  // 2xx; whether the body acknowledges the batch is the encoder's to say
        kRetry,     // transport failure, or 429, 502, 503, 504: the collector is busy or away for now
        kRejected,  // 400 or 422: a verdict on the body that sending it again would not change
        kTooLarge,  // 413: a smaller body may pass
        kFailed,    // any other status: the collector or its address is wrong until someone mends it
    };
    struct Answer {
        Result result = Result::kRetry;
        long status = 0;  // 0 when no HTTP answer came
        // The collector's Retry-After, when it gave one.
        std::optional<std::chrono::milliseconds> retryAfter;
    };

    // An address that is not absolute http or https with a host, or an empty one, leaves the client
    // disabled. With `gzip`,
    // bodies go out gzip-compressed (Content-Encoding: gzip).
    CollectorClient(const std::string& address, const std::string& caFile, bool gzip);
    ~CollectorClient();
    CollectorClient(const CollectorClient&) = delete;
    CollectorClient& operator=(const CollectorClient&) = delete;

    bool Enabled() const { return m_enabled; }

    const std::string& Address() const { return m_address; }

    // Blocks for at most `timeout`, and ends (about a second) after the steady clock passes
    // `abortAt` (nanoseconds since its epoch), which another thread may move; an abort is kRetry.
    // `reply` receives the answer's body (at most 64 KiB).
    Answer Post(const std::string& body, const char* contentType, std::chrono::milliseconds timeout,
                const std::atomic<int64_t>& abortAt, std::string& reply);
    // The bytes of the last body as sent (after compression).
    std::size_t LastBodyBytes() const { return m_lastBodyBytes; }

private:
    bool m_enabled = false;
    bool m_gzip = false;
    std::size_t m_lastBodyBytes = 0;
    std::string m_compressed;
    std::string m_address;
    std::string m_caFile;
    net::UrlOrigin m_origin;
    net::CurlHandle m_handle;
};

}  // namespace tavrin2
