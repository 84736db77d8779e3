/*
 * Maps serials to weak references, so the table never keeps a request alive. Find answers null for
 * serial 0, an unknown serial, or a request already destroyed.
 */
#include "RequestRegisterTable.h"

void RequestRegisterTable::Register(const std::shared_ptr<RequestThread>& request, int64_t serial) {
    if (serial == 0 || !request) return;
    std::lock_guard lock(m_mutex);
    m_requests[serial] = request;
}

void RequestRegisterTable::Unregister(int64_t serial) {
    std::lock_guard lock(m_mutex);
    m_requests.erase(serial);
}

std::shared_ptr<RequestThread> RequestRegisterTable::Find(int64_t serial) {
    if (serial == 0) return nullptr;
    std::lock_guard lock(m_mutex);
    auto found = m_requests.find(serial);
    return found == m_requests.end() ? nullptr : found->second.lock();
}
