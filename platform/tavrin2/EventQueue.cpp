/*
 * Holds the current context and the bounded queue that caller threads fill and one consumer
 * drains. Context changes are copy-on-write: each builds a new EventContext and swaps the shared
 * pointer under the mutex, so events already queued keep the context they were sent with. Enqueue
 * numbers each accepted event; Take hands over the whole queue, MarkHandled records how far the
 * consumer got, and WaitHandled compares that with the last number given out.
 */
#include "EventQueue.h"

#include <algorithm>

namespace tavrin2 {

// A capacity of 0 becomes 1, so the queue can always hold an event.
EventQueue::EventQueue(int logLevel, std::size_t capacity)
    : m_logLevel(logLevel),
      m_capacity(std::max<std::size_t>(1, capacity)),
      m_context(std::make_shared<const EventContext>()) {}

bool EventQueue::AddAttribute(const std::string& key, const std::string& value) {
    if (key.empty()) return false;
    std::lock_guard lock(m_mutex);
    // Copied rather than edited in place, because queued events may still point at the current
    // context.
    auto next = std::make_shared<EventContext>(*m_context);
    auto found = std::find_if(next->attributes.begin(), next->attributes.end(),
                              [&](const auto& entry) { return entry.first == key; });
    if (found != next->attributes.end()) {
        found->second = value;
    } else {
        next->attributes.emplace_back(key, value);
    }
    m_context = std::move(next);
    return true;
}

bool EventQueue::RemoveAttribute(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto found = std::find_if(m_context->attributes.begin(), m_context->attributes.end(),
                              [&](const auto& entry) { return entry.first == key; });
    // Searched before copying, so removing an absent key costs no copy.
    if (found == m_context->attributes.end()) return false;
    auto next = std::make_shared<EventContext>(*m_context);
    // `found` points into the old vector, so its offset locates the same entry in the copy.
    next->attributes.erase(next->attributes.begin() + (found - m_context->attributes.begin()));
    m_context = std::move(next);
    return true;
}

void EventQueue::SetUserId(const std::string& userId) {
    std::lock_guard lock(m_mutex);
    auto next = std::make_shared<EventContext>(*m_context);
    next->userId = userId;
    m_context = std::move(next);
}

void EventQueue::SetAttributes(Logger::Attributes&& attributes, const std::string& userId) {
    // Built without the lock. For a repeated key the later value wins at the first one's place:
    // a=1, b=2, a=3 gives a=3, b=2. Empty keys are skipped.
    auto next = std::make_shared<EventContext>();
    for (auto& entry : attributes) {
        if (entry.first.empty()) continue;
        auto found = std::find_if(next->attributes.begin(), next->attributes.end(),
                                  [&](const auto& kept) { return kept.first == entry.first; });
        if (found != next->attributes.end()) {
            found->second = std::move(entry.second);
        } else {
            next->attributes.push_back(std::move(entry));
        }
    }
    next->userId = userId;
    std::lock_guard lock(m_mutex);
    m_context = std::move(next);
}

void EventQueue::Push(Level level, Logger::StaticName event, Logger::Fields&& fields) {
    // Not filtered here; Enqueue checks the level under the lock.
    Enqueue(QueuedEvent{0, 0, level, event.text(), {}, std::move(fields), nullptr});
}

void EventQueue::Push(Level level, std::string_view event, Logger::Fields&& fields) {
    // Filtered before the name is copied, so a filtered event costs no allocation.
    if (static_cast<int>(level) <= m_logLevel) {
        Enqueue(QueuedEvent{0, 0, level, {}, std::string(event), std::move(fields), nullptr});
        return;
    }
    std::lock_guard lock(m_mutex);
    ++m_filtered;
}

void EventQueue::Enqueue(QueuedEvent&& event) {
    event.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (static_cast<int>(event.level) > m_logLevel) {
            ++m_filtered;
            return;
        }
        if (m_queue.size() >= m_capacity) {
            ++m_dropped;
            ++m_droppedSince;
            return;
        }
        ++m_accepted;
        wake = m_queue.empty();
        // Only accepted events take a number, so filtered or dropped ones leave no gaps in the
        // sequence.
        event.seq = ++m_lastSeq;
        event.context = m_context;
        m_queue.push_back(std::move(event));
    }
    // The consumer sleeps only on an empty queue, so only the first event needs to wake it.
    if (wake) m_wake.notify_one();
}

bool EventQueue::Take(std::vector<QueuedEvent>& batch, uint64_t& droppedSince) {
    batch.clear();
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [&] { return !m_queue.empty() || m_closed; });
    // The swap hands the consumer the whole queue and leaves the cleared batch's storage behind
    // for the next events.
    batch.swap(m_queue);
    droppedSince = std::exchange(m_droppedSince, 0);
    // False only when closed with nothing left. Example: closed and empty with three drops pending
    // returns true once, so the consumer can count them, then false.
    return !batch.empty() || droppedSince > 0 || !m_closed;
}

void EventQueue::Close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_wake.notify_all();
}

void EventQueue::MarkHandled(uint64_t seq) {
    {
        std::lock_guard lock(m_mutex);
        // max keeps the mark from moving back if a lower seq is reported.
        m_handledSeq = std::max(m_handledSeq, seq);
    }
    m_handled.notify_all();
}

bool EventQueue::WaitHandled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // Events pushed after this call do not extend the wait. With nothing ever pushed, the target
    // is 0 and the call returns true at once.
    const uint64_t target = m_lastSeq;
    return m_handled.wait_for(lock, timeout, [&] { return m_handledSeq >= target; });
}

void EventQueue::AddStats(Logger::Stats& stats) const {
    std::lock_guard lock(m_mutex);
    stats.accepted += m_accepted;
    stats.dropped += m_dropped;
    stats.filtered += m_filtered;
}

}  // namespace tavrin2
