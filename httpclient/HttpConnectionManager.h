#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class HttpConnection;
class HttpHead;

// Pool of libcurl easy handles, parked by scheme://host:port after use and swept after 15 idle seconds.
// The first initialised manager of the process sets up libcurl's global state and the last one tears
// it down. Thread-safe.
class HttpConnectionManager {
public:
    HttpConnectionManager() = default;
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
    std::mutex m_mutex;
    std::multimap<std::string, std::shared_ptr<HttpConnection>> m_idleConnections;
    int64_t m_oldestIdleTime = 0;
    bool m_bInitialized = false;
};
