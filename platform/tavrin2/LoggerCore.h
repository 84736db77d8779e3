#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CollectorClient.h"
#include "SpoolFile.h"
#include "tavrin2/Logger.h"

namespace tavrin2 {

// The working part of `Logger`: the bounded queue filled by the callers and the delivery thread
// that empties it into the spool file and the collector. It owns the thread: the constructor
// starts it, the destructor stops and joins it after the bounded flush. The calling side holds the
// mutex only to swap a pointer or append to the queue.
class LoggerCore {
public:
    explicit LoggerCore(const Logger::Builder::Options& options);
    ~LoggerCore();
    LoggerCore(const LoggerCore&) = delete;
    LoggerCore& operator=(const LoggerCore&) = delete;

    bool AddAttribute(const std::string& key, const std::string& value);
    bool RemoveAttribute(const std::string& key);
    void SetUserId(const std::string& userId);
    void Send(Level level, std::string_view event, Logger::Fields&& fields);
    bool Flush(std::chrono::milliseconds timeout);
    Logger::Stats GetStats() const;

private:
    using Clock = std::chrono::steady_clock;

    // What an event carries besides its own fields. Immutable once published, so events share it
    // and a change of attributes costs one copy instead of one per event.
    struct Context {
        std::vector<std::pair<std::string, std::string>> attributes;
        std::string userId;
    };

    struct Record {
        uint64_t seq;
        int64_t timeMs;
        Level level;
        std::string event;
        Logger::Fields fields;
        std::shared_ptr<const Context> context;
    };

    void Run();
    void Deliver(std::vector<Record>& batch);
    // Gives the context its number and line when it is new; true when it is.
    bool NoteContext(const std::shared_ptr<const Context>& context);
    void AddPending(std::string line);
    void PostOne(Clock::time_point deadline);
    void FinishPosting(Clock::time_point deadline);

    const Logger::Builder::Options m_options;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;      // the thread: events queued or stop asked
    std::condition_variable m_progress;  // flush waiters: events delivered
    std::shared_ptr<const Context> m_context;
    std::vector<Record> m_queue;
    uint64_t m_lastSeq = 0;       // last number handed out
    uint64_t m_deliveredSeq = 0;  // every event up to this one has been handled
    bool m_stopping = false;
    Clock::time_point m_stopDeadline;
    // The stop deadline for the transfer in flight, which the destructor's thread sets.
    std::atomic<int64_t> m_abortAt{std::numeric_limits<int64_t>::max()};
    Logger::Stats m_stats;

    // Owned by the delivery thread.
    SpoolFile m_spool;
    bool m_spoolEnabled;
    CollectorClient m_collector;
    std::string m_appJson;
    std::shared_ptr<const Context> m_currentContext;
    uint64_t m_contextNumber = 0;
    std::string m_contextLine;
    std::string m_lines;  // spool text being built, kept for its capacity
    std::string m_line;
    // Lines awaiting the collector, each event with the number of its context; the context lines
    // those events need are kept until the last of them has gone.
    struct PendingEvent {
        uint64_t context;
        std::string line;
    };
    std::deque<PendingEvent> m_pending;
    std::map<uint64_t, std::string> m_pendingContexts;
    int m_failedAttempts = 0;
    Clock::time_point m_nextAttempt;

    std::thread m_thread;  // last: starts after everything above exists
};

}  // namespace tavrin2
