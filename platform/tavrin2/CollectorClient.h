#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace tavrin2 {

// POSTs batches to the collector over libcurl, reusing one connection. Only http and https
// addresses are accepted, redirects are not followed and TLS peers are verified. Used by one
// thread only.
class CollectorClient {
public:
    enum class Result { kAccepted, kRetry, kRejected };

    // An address with another scheme, or an empty one, leaves the client disabled.
    CollectorClient(const std::string& address, const std::string& caFile);
    ~CollectorClient();
    CollectorClient(const CollectorClient&) = delete;
    CollectorClient& operator=(const CollectorClient&) = delete;

    bool Enabled() const { return m_enabled; }

    const std::string& Address() const { return m_address; }

    // Blocks for at most `timeout`, and ends (about a second) after the steady clock passes
    // `abortAt` (nanoseconds since its epoch), which another thread may move. kRejected: 400, 413 or
    // 422, a verdict on the body that sending it again would not change; kRetry: any other failure
    // (transport, abort, other statuses: a collector that is misconfigured or down for a while must
    // not cost the events). `reply` receives the answer's body (at most 64 KiB).
    Result Post(const std::string& body, const char* contentType, std::chrono::milliseconds timeout,
                const std::atomic<int64_t>& abortAt, std::string& reply);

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
