/*
 * Counts ended request groups under a mutex, calls the optional group-end function, and wakes
 * threads waiting for a given number of groups.
 */
#include "SimpleMultiHandler.h"

SimpleMultiHandler::SimpleMultiHandler(GroupEndFunction onGroupEnd) : m_onGroupEnd(std::move(onGroupEnd)) {}

void SimpleMultiHandler::OnResponse(RequestStatus status, const std::string& /*response*/) {
    // The function runs before the count grows, so a waiter released for this group sees it
    // already called.
    if (m_onGroupEnd) m_onGroupEnd(status);
    {
        std::lock_guard lock(m_mutex);
        ++m_finishedGroups;
    }
    m_ended.notify_all();
}

size_t SimpleMultiHandler::GetFinishedGroups() {
    std::lock_guard lock(m_mutex);
    return m_finishedGroups;
}

bool SimpleMultiHandler::WaitForGroups(size_t groups, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, timeout, [&] { return m_finishedGroups >= groups; });
}
