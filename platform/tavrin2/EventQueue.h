#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavrin2/Logger.h"

namespace tavrin2 {

// What an event carries besides its own fields. Immutable once published, so events share it and a
// change of attributes costs one copy instead of one per event.
struct EventContext {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string userId;
};

struct QueuedEvent {
    uint64_t seq;
    int64_t timeMs;
    Level level;
    std::string_view staticEvent;  // the name when it lives as long as the program
    std::string ownedEvent;        // else a copy of it
    Logger::Fields fields;
    std::shared_ptr<const EventContext> context;

    std::string_view Event() const { return staticEvent.data() != nullptr ? staticEvent : ownedEvent; }
};

// The caller side of the logger: the current attributes and user id, and the bounded queue of events
// waiting for the spool writer. It owns no thread. Callers (any thread) hold the mutex only to swap a
// pointer or append to the queue; one consumer (the spool writer) takes the queue whole.
class EventQueue {
public:
    EventQueue(int logLevel, std::size_t capacity);
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    bool AddAttribute(const std::string& key, const std::string& value);
    bool RemoveAttribute(const std::string& key);
    void SetUserId(const std::string& userId);
    void SetAttributes(Logger::Attributes&& attributes, const std::string& userId);
    // Filtered by level, dropped (and counted) when the queue is full. A static name is kept as it
    // is; any other is copied.
    void Push(Level level, Logger::StaticName event, Logger::Fields&& fields);
    void Push(Level level, std::string_view event, Logger::Fields&& fields);

    // Blocks until events are queued or the queue is closed, then moves them all into `batch`
    // (cleared first). Also hands over the number of events dropped since the last call. False once
    // the queue is closed and empty.
    bool Take(std::vector<QueuedEvent>& batch, uint64_t& droppedSince);
    // Wakes the consumer; later pushes are still taken until the queue is empty.
    void Close();

    // Called by the consumer once every event up to `seq` is spooled or counted lost.
    void MarkHandled(uint64_t seq);
    // Blocks until every event pushed before the call is handled, at most `timeout`.
    bool WaitHandled(std::chrono::milliseconds timeout);

    void AddStats(Logger::Stats& stats) const;

private:
    void Enqueue(QueuedEvent&& event);

    const int m_logLevel;
    const std::size_t m_capacity;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;     // the consumer: events queued or closed
    std::condition_variable m_handled;  // flush waiters
    std::shared_ptr<const EventContext> m_context;
    std::vector<QueuedEvent> m_queue;
    uint64_t m_lastSeq = 0;
    uint64_t m_handledSeq = 0;
    uint64_t m_droppedSince = 0;
    bool m_closed = false;
    uint64_t m_accepted = 0;
    uint64_t m_dropped = 0;
    uint64_t m_filtered = 0;
};

}  // namespace tavrin2
