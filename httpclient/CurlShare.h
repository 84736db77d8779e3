#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

// One libcurl share of live connections, DNS answers and TLS sessions, so a request on a fresh handle
// finds the connection an earlier request left open. Shared by pointer between the connection manager
// and every handle attached to it: the share is cleaned up only after the last of them, as libcurl
// requires. The lock callbacks make it safe for handles used on different threads at once.
class CurlShare {
public:
    // Null when libcurl cannot make the share.
    static std::shared_ptr<CurlShare> Create();
    ~CurlShare();
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;

    // Attaches a handle; a handle reset to its defaults must be attached again.
    void Attach(CURL* handle) const;

private:
    CurlShare() = default;
    static void Lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
    static void Unlock(CURL* handle, curl_lock_data data, void* self);

    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
};
