/*
 * Lends and parks libcurl easy handles. Init takes this manager's reference on libcurl's global
 * state and creates the share. GetConnection hands out a parked handle for the URL's key, or a new
 * one, and ReleaseConnection resets a handle and parks it with a timestamp. RemoveIdleConnections
 * drops handles parked longer than kIdleSeconds. m_oldestIdleTime lets the sweep return without
 * scanning, and handles taken out of the pool are destroyed only after m_mutex is released.
 */
#include "HttpConnectionManager.h"

#include <curl/curl.h>

#include <algorithm>

#include "CurlShare.h"
#include "HttpConnection.h"
#include "HttpHead.h"
#include "HttpUtility.h"

namespace {

// libcurl's global set-up is not safe against itself; the count and the call share one lock.
std::mutex& GlobalMutex() {
    static std::mutex mutex;
    return mutex;
}

// Number of managers currently initialised; read and changed only under GlobalMutex.
int& ManagerCount() {
    static int count = 0;
    return count;
}

}  // namespace

HttpConnectionManager::HttpConnectionManager(Clock now) : m_now(std::move(now)) {}

HttpConnectionManager::~HttpConnectionManager() { Uninit(); }

HttpConnectionManager::Clock HttpConnectionManager::DefaultClock() { return &HttpHead::NowSeconds; }

bool HttpConnectionManager::Init() {
    std::lock_guard lock(m_mutex);
    // A repeated Init returns at once, so each manager adds to the global count at most once.
    if (m_bInitialized) return true;
    m_oldestIdleTime = 0;
    {
        std::lock_guard global(GlobalMutex());
        // Only the first manager calls curl_global_init. If that call fails, the count stays
        // unchanged and m_bInitialized stays false, so a later Init tries again.
        if (ManagerCount() == 0 && curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
        ++ManagerCount();
    }
    // Without a share every handle still works, each with its own connections.
    m_share = CurlShare::Create();
    m_bInitialized = true;
    return true;
}

void HttpConnectionManager::Uninit() {
    std::multimap<std::string, std::shared_ptr<HttpConnection>> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bInitialized) return;
        m_bInitialized = false;
        // The parked handles are moved out so that the pool's references are dropped after m_mutex
        // is released, and before the global count goes down.
        dropped.swap(m_idleConnections);
        m_oldestIdleTime = 0;
        // Handles already lent out keep the share alive through their own HttpConnection
        // reference.
        m_share.reset();
    }
    dropped.clear();
    std::lock_guard global(GlobalMutex());
    if (--ManagerCount() == 0) curl_global_cleanup();
}

std::shared_ptr<HttpConnection> HttpConnectionManager::GetConnection(const std::shared_ptr<HttpHead>& head,
                                                                     bool fresh) {
    if (!head) return nullptr;
    std::string key = GetHost(head->m_url, true, 0);
    // The key alone is not checked; this second form of the host must be non-empty, or no handle
    // is made.
    if (GetHost(head->m_url, false, 0).empty()) return nullptr;
    head->m_host = key;
    std::shared_ptr<CurlShare> share;
    {
        std::lock_guard lock(m_mutex);
        share = m_share;
        // With fresh set, the pool is skipped and a new handle is always created. Otherwise find
        // returns any one of the handles parked under that key.
        auto found = fresh ? m_idleConnections.end() : m_idleConnections.find(key);
        if (found != m_idleConnections.end()) {
            std::shared_ptr<HttpConnection> connection = found->second;
            m_idleConnections.erase(found);
            // curl_easy_reset clears every option, including the share, so the share is attached
            // again after the reset.
            curl_easy_reset(connection->GetHandle());
            if (share) share->Attach(connection->GetHandle());
            return connection;
        }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return nullptr;
    auto connection = std::make_shared<HttpConnection>(key, handle, share);
    if (share) share->Attach(handle);
    return connection;
}

void HttpConnectionManager::ReleaseConnection(std::shared_ptr<HttpConnection> connection) {
    // Connections that are not reusable, or that have no handle or key, are not parked; they are
    // freed with their last reference.
    if (!connection || !connection->GetHandle() || connection->GetKey().empty() || !connection->IsReusable())
        return;
    std::lock_guard lock(m_mutex);
    // After Uninit, released handles are not parked and die with their last reference.
    if (!m_bInitialized) return;
    curl_easy_reset(connection->GetHandle());
    int64_t now = m_now();
    connection->SetLastUsed(now);
    // A pool that is not empty already holds an entry at least as old, so only the first parked
    // handle sets the oldest time.
    if (m_idleConnections.empty()) m_oldestIdleTime = now;
    m_idleConnections.emplace(connection->GetKey(), std::move(connection));
}

void HttpConnectionManager::RemoveIdleConnections() {
    std::multimap<std::string, std::shared_ptr<HttpConnection>> dropped;
    {
        std::lock_guard lock(m_mutex);
        int64_t now = m_now();
        // Early exit, for example: the oldest handle was parked at 100 and now is 110, so 10 <= 15
        // and nothing is scanned. At 116 the loop runs.
        if (m_idleConnections.empty() || m_oldestIdleTime <= 0 || now - m_oldestIdleTime <= kIdleSeconds)
            return;
        int64_t oldest = 0;
        for (auto it = m_idleConnections.begin(); it != m_idleConnections.end();) {
            int64_t lastUsed = it->second->GetLastUsed();
            // The test is strict: a handle parked at 100 survives at 115 and is dropped at 116.
            if (now - lastUsed > kIdleSeconds) {
                dropped.insert(*it);
                it = m_idleConnections.erase(it);
            } else {
                // Tracks the smallest timestamp among the survivors, so the next early-exit check
                // uses the true oldest. It stays 0 when every handle was dropped.
                oldest = oldest == 0 ? lastUsed : std::min(oldest, lastUsed);
                ++it;
            }
        }
        m_oldestIdleTime = oldest;
    }
}

size_t HttpConnectionManager::IdleCount() {
    std::lock_guard lock(m_mutex);
    return m_idleConnections.size();
}
