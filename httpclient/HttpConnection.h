#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/CurlHandle.h"

class CurlShare;

// One libcurl easy handle lent to a request, keyed by the scheme://host:port it was made for. Owns the
// handle (cleaned up with the last reference) and keeps the share the handle is attached to alive until
// then. Used by one worker at a time; parked in the manager.
class HttpConnection {
public:
    HttpConnection(std::string key, net::CurlHandle handle, std::shared_ptr<CurlShare> share = nullptr);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    CURL* GetHandle() const { return m_handle.get(); }
    const std::string& GetKey() const { return m_key; }
    int64_t GetLastUsed() const { return m_lastUsed; }
    void SetLastUsed(int64_t seconds) { m_lastUsed = seconds; }
    bool IsReusable() const { return m_bReusable; }
    void SetReusable(bool reusable) { m_bReusable = reusable; }

private:
    std::string m_key;
    std::shared_ptr<CurlShare> m_share;  // declared before the handle: it must outlive it
    net::CurlHandle m_handle;
    std::atomic<int64_t> m_lastUsed{0};
    std::atomic<bool> m_bReusable{true};
};
