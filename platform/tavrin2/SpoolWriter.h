#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "EventQueue.h"
#include "SpoolFile.h"
#include "SpoolLine.h"

namespace tavrin2 {

// The spool writer: owns the thread that takes the queued events, turns them into lines (a context
// line before the first event of each new attribute set, and again after a write that failed) and
// appends them to the spool in batches of whole lines. Every loss it sees (queue full, spool full, a
// failed write, a line cut short by a crash) is counted, written to the debug output and, as soon as
// the spool takes it, written as a drop record.
//
// The constructor starts the thread. `Stop` (also run by the destructor) returns once the thread
// has spooled everything the queue held, or, when "events.lock" is not to be had by `deadline`,
// counted it lost; the queue must be closed first, by its owner. `onSpooled` is called on the
// writer's thread after each successful append.
class SpoolWriter {
public:
    SpoolWriter(EventQueue& queue, std::filesystem::path folder, const std::string& appId,
                const std::string& instance, uint64_t cap, std::function<void()> onSpooled);
    ~SpoolWriter();
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    void Stop(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now());
    void AddStats(Logger::Stats& stats) const;

private:
    void Run();
    void WriteBatch(const std::vector<QueuedEvent>& batch);
    // Appends `lines` (holding `events` events); false when the spool did not take them.
    // `context`: the context line in force where `lines` begin (see SpoolFile::Append).
    bool AppendLines(const std::string& lines, uint64_t events, std::string_view context);
    std::string_view ContextInForce() const;
    // `record`: the loss is still to be written to the spool as a drop record.
    void NoteLoss(const char* reason, uint64_t count, bool record = true);
    void WriteLossRecords();

    EventQueue& m_queue;  // not owned; outlives this object
    const uint64_t m_cap;
    const std::function<void()> m_onSpooled;

    // Owned by the writer's thread.
    SpoolLineWriter m_format;
    SpoolFile m_spool;  // records its losses with m_format
    std::shared_ptr<const EventContext> m_context;
    uint64_t m_contextNumber = 0;
    bool m_contextWritten = false;
    std::string m_contextLine;                           // the line of m_context
    std::map<std::string, uint64_t> m_unrecordedLosses;  // by reason
    std::string m_lines;

    std::atomic<uint64_t> m_spooled{0};
    std::atomic<uint64_t> m_spoolFailed{0};
    std::atomic<uint64_t> m_capDropped{0};
    std::atomic<int64_t> m_deadline{std::numeric_limits<int64_t>::max()};  // steady-clock ticks

    std::thread m_thread;  // last: starts after everything above exists
};

}  // namespace tavrin2
