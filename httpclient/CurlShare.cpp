/*
 * Builds the libcurl share and routes libcurl's lock requests to one mutex per kind of shared
 * data. The object passes itself to libcurl as user data, so every callback finds its mutex array.
 */
#include "CurlShare.h"

std::shared_ptr<CurlShare> CurlShare::Create() {
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<CurlShare> share(new CurlShare());
    share->m_share = curl_share_init();
    if (share->m_share == nullptr) return nullptr;
    CURLSH* raw = share->m_share;
    bool ok = curl_share_setopt(raw, CURLSHOPT_LOCKFUNC, &CurlShare::Lock) == CURLSHE_OK &&
              curl_share_setopt(raw, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock) == CURLSHE_OK &&
              curl_share_setopt(raw, CURLSHOPT_USERDATA, share.get()) == CURLSHE_OK &&
              curl_share_setopt(raw, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(raw, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(raw, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    // On failure, the local pointer dies here and the destructor cleans up the partly set share.
    return ok ? share : nullptr;
}

CurlShare::~CurlShare() {
    if (m_share != nullptr) curl_share_cleanup(m_share);
}

void CurlShare::Attach(CURL* handle) const {
    if (handle != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, m_share);
}

void CurlShare::Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
    // The array is indexed by the lock_data value and sized by CURL_LOCK_DATA_LAST. Shared and
    // exclusive access both take the mutex exclusively.
    static_cast<CurlShare*>(self)->m_locks[static_cast<size_t>(data)].lock();
}

void CurlShare::Unlock(CURL* /*handle*/, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->m_locks[static_cast<size_t>(data)].unlock();
}
