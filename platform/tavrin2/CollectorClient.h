#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace tavrin2 {

// POSTs batches of spool lines to the collector over libcurl, reusing one connection. Only http
// and https addresses are accepted, redirects are not followed and TLS peers are verified. Used
// by one thread only.
class CollectorClient {
public:
    enum class Result { kAccepted, kRetry, kRejected };

    // An address with another scheme, or an empty one, leaves the client disabled.
    CollectorClient(const std::string& address, const std::string& caFile);
    ~CollectorClient();
    CollectorClient(const CollectorClient&) = delete;
    CollectorClient& operator=(const CollectorClient&) = delete;

    bool Enabled() const { return m_enabled; }

    // Blocks for at most `timeout`, and ends (about a second) after the steady clock passes
    // `abortAt` (nanoseconds since its epoch), which another thread may move. kRetry: transport
    // failure, abort, 408, 429 or 5xx; kRejected: any other non-2xx status, which a retry would
    // not change.
    Result Post(const std::string& body, std::chrono::milliseconds timeout,
                const std::atomic<int64_t>& abortAt);

private:
    struct CurlDeleter {
        void operator()(void* handle) const;
    };

    bool m_enabled = false;
    std::string m_address;
    std::string m_caFile;
    std::unique_ptr<void, CurlDeleter> m_handle;
};

}  // namespace tavrin2
