#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CurlShare;
class HttpConnection;
class HttpHead;

// Pool of libcurl easy handles, parked by scheme://host:port after use and swept after 15 idle seconds.
// Every handle it lends is attached to one share of connections, DNS answers and TLS sessions, so live
// connections outlive the handles that opened them. The first initialised manager of the process sets
// up libcurl's global state and the last one tears it down. Thread-safe.
class HttpConnectionManager {
public:
    // Seconds since 1970; tests pass their own clock to age parked handles without waiting.
    using Clock = std::function<int64_t()>;

    explicit HttpConnectionManager(Clock now = DefaultClock());
    ~HttpConnectionManager();
    HttpConnectionManager(const HttpConnectionManager&) = delete;
    HttpConnectionManager& operator=(const HttpConnectionManager&) = delete;

    bool Init();
    void Uninit();
    // Null for a null head or a URL without host. Sets the head's m_host to the key.
    std::shared_ptr<HttpConnection> GetConnection(const std::shared_ptr<HttpHead>& head, bool fresh);
    void ReleaseConnection(std::shared_ptr<HttpConnection> connection);
    void RemoveIdleConnections();
    size_t IdleCount();

    static constexpr int64_t kIdleSeconds = 15;

private:
    static Clock DefaultClock();

    Clock m_now;
    std::mutex m_mutex;
    std::multimap<std::string, std::shared_ptr<HttpConnection>> m_idleConnections;
    int64_t m_oldestIdleTime = 0;
    std::shared_ptr<CurlShare> m_share;
    bool m_bInitialized = false;
};
