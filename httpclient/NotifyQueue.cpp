/*
 * Any thread appends (message, wParam, lParam) entries to a deque guarded by a mutex and wakes the
 * condition variable. The owner's Pump waits for the first entry, swaps the whole deque out under
 * the lock, and runs the handler on that batch after the lock is released. A handler may therefore
 * post again without deadlock, and anything it posts waits for the next Pump.
 */
#include "NotifyQueue.h"

#include <algorithm>

NotifyQueue::NotifyQueue(Handler handler)
    : m_handler(std::move(handler)), m_owner(std::this_thread::get_id()) {}

void NotifyQueue::Post(uint32_t message, int64_t wParam, int64_t lParam) {
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back({message, wParam, lParam});
    }
    m_posted.notify_one();
}

void NotifyQueue::PostLatest(uint32_t message, int64_t wParam, int64_t lParam) {
    {
        std::lock_guard lock(m_mutex);
        const Message entry{message, wParam, lParam};
        // All three fields take part in the comparison, so an entry that differs in any one of
        // them is still queued beside this one.
        if (std::find(m_messages.begin(), m_messages.end(), entry) != m_messages.end()) return;
        m_messages.push_back(entry);
    }
    m_posted.notify_one();
}

void NotifyQueue::Withdraw(uint32_t message, int64_t wParam, int64_t lParam) {
    std::lock_guard lock(m_mutex);
    std::erase(m_messages, Message{message, wParam, lParam});
}

size_t NotifyQueue::Queued() {
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

size_t NotifyQueue::Pump(std::chrono::milliseconds maxWait) {
    if (!IsOwnerThread()) return 0;
    std::deque<Message> batch;
    {
        std::unique_lock lock(m_mutex);
        // The predicate guards against spurious wakeups; after a timeout the swap still runs, and
        // an empty batch answers 0.
        m_posted.wait_for(lock, maxWait, [this] { return !m_messages.empty(); });
        batch.swap(m_messages);
    }
    for (const Message& message : batch) {
        if (m_handler) m_handler(message.message, message.wParam, message.lParam);
    }
    return batch.size();
}
