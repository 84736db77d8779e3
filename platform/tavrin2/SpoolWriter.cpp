/*
 * Runs the spool writer's thread. Run takes batches from the queue, WriteBatch turns them into
 * context and event lines and hands them to SpoolFile in slices, and AppendLines accounts for each
 * outcome. NoteLoss gathers losses by reason in m_unrecordedLosses, and WriteLossRecords writes
 * them as drop records before and after each batch. The context state and buffered lines are used
 * on that thread alone. The counters are atomics that AddStats reads from other threads, and
 * m_deadline is shared with SpoolFile.
 */
#include "SpoolWriter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "os/DebugSink.h"

namespace tavrin2 {
namespace {

// Appends are cut into slices of about this size, so a long backlog needs no buffer of its size.
constexpr std::size_t kSlice = 1 << 20;

// These texts are the keys of m_unrecordedLosses and the reasons in drop records, so counts with
// the same text merge.
constexpr char kQueueFull[] = "queue full";
constexpr char kSpoolFull[] = "spool full";
constexpr char kWriteFailed[] = "spool write failed";
constexpr char kIncomplete[] = "incomplete line";

}  // namespace

SpoolWriter::SpoolWriter(EventQueue& queue, std::filesystem::path folder, const std::string& appId,
                         const std::string& instance, uint64_t cap, std::function<void()> onSpooled)
    : m_queue(queue),
      m_cap(cap),
      m_onSpooled(std::move(onSpooled)),
      m_format(appId, instance),
      m_spool(std::move(folder), &m_format) {
    // SpoolFile reads the deadline through this pointer, and Stop lowers it.
    m_spool.SetDeadline(&m_deadline);
    m_thread = std::thread([this] { Run(); });
}

SpoolWriter::~SpoolWriter() { Stop(); }

void SpoolWriter::Stop(std::chrono::steady_clock::time_point deadline) {
    if (!m_thread.joinable()) return;
    // Taking the minimum means that a later or repeated Stop never extends an earlier deadline.
    // Run returns only once Take reports false, so the join waits until the queue has been closed.
    m_deadline = std::min(m_deadline.load(), deadline.time_since_epoch().count());
    m_thread.join();
}

void SpoolWriter::AddStats(Logger::Stats& stats) const {
    stats.spooled += m_spooled.load();
    stats.spoolFailed += m_spoolFailed.load();
    stats.capDropped += m_capDropped.load();
}

void SpoolWriter::Run() {
    std::vector<QueuedEvent> batch;
    uint64_t droppedByQueue = 0;
    while (m_queue.Take(batch, droppedByQueue)) {
        try {
            // Queue losses are noted before the batch, so the first WriteLossRecords in WriteBatch
            // writes them ahead of the new events.
            if (droppedByQueue > 0) NoteLoss(kQueueFull, droppedByQueue);
            WriteBatch(batch);
        } catch (const std::exception&) {
            // Only allocation can fail here: the batch is lost, and counted.
            m_spoolFailed += batch.size();
            // The spool may lack the context line now, so the next event writes it again.
            m_contextWritten = false;
        }
        // The last seq is marked even for a lost batch, so the queue does not keep waiting on it.
        if (!batch.empty()) m_queue.MarkHandled(batch.back().seq);
    }
}

void SpoolWriter::WriteBatch(const std::vector<QueuedEvent>& batch) {
    // This first call writes losses left from earlier batches. The final call writes those raised
    // by this batch's own appends.
    WriteLossRecords();
    m_lines.clear();
    // This is the context line in force where the slice begins, or empty when the spool does not
    // hold one; SpoolFile::Append receives it.
    std::string chunkContext(ContextInForce());
    uint64_t events = 0;
    for (const QueuedEvent& event : batch) {
        // Contexts are compared by pointer. For example, events under A, A, B yield a context
        // line, two events, a new numbered context line and one event.
        if (event.context != m_context) {
            m_context = event.context;
            ++m_contextNumber;
            m_contextWritten = false;
        }
        if (!m_contextWritten) {
            const std::size_t start = m_lines.size();
            m_format.AppendContext(m_lines, m_contextNumber, *m_context);
            // A copy is kept because m_lines is cleared after each slice, while later slices still
            // need the line.
            m_contextLine.assign(m_lines, start);
            // Taken back by AppendLines when the write fails.
            m_contextWritten = true;
        }
        m_format.AppendEvent(m_lines, event, m_contextNumber);
        ++events;
        if (m_lines.size() >= kSlice) {
            AppendLines(m_lines, events, chunkContext);
            m_lines.clear();
            chunkContext = ContextInForce();
            events = 0;
        }
    }
    if (!m_lines.empty()) AppendLines(m_lines, events, chunkContext);
    WriteLossRecords();
}

std::string_view SpoolWriter::ContextInForce() const {
    return m_contextWritten ? std::string_view(m_contextLine) : std::string_view();
}

bool SpoolWriter::AppendLines(const std::string& lines, uint64_t events, std::string_view context) {
    const SpoolFile::AppendOutcome outcome = m_spool.Append(lines, m_cap, context);
    if (outcome.incompleteCut > 0) NoteLoss(kIncomplete, 1);
    if (!outcome.lossesRecorded) {
        // Losses that the spool removed to make room and could not record itself are held over for
        // the next drop records.
        for (const auto& [reason, count] : outcome.removedLosses) m_unrecordedLosses[reason] += count;
    }
    if (outcome.capDropped > 0) {
        m_capDropped += outcome.capDropped;
        // The loss is queued as a drop record only when the spool did not record it; the count and
        // the debug output happen either way.
        NoteLoss(kSpoolFull, outcome.capDropped, !outcome.lossesRecorded);
    }
    if (!outcome.written) {
        m_contextWritten = false;
        // Drop-record writes pass zero events, so their failure adds no write-failed loss.
        if (events > 0) {
            m_spoolFailed += events;
            NoteLoss(kWriteFailed, events);
        }
        return false;
    }
    m_spooled += events;
    if (m_onSpooled) m_onSpooled();
    return true;
}

void SpoolWriter::NoteLoss(const char* reason, uint64_t count, bool record) {
    if (record) m_unrecordedLosses[reason] += count;
    os::DebugOutput("[tavrin2] " + std::to_string(count) + (count == 1 ? " event" : " events") +
                    " lost: " + reason);
}

void SpoolWriter::WriteLossRecords() {
    // A second round records what making room for the first one removed.
    for (int round = 0; round < 2 && !m_unrecordedLosses.empty(); ++round) {
        std::string records;
        for (const auto& [reason, count] : m_unrecordedLosses) m_format.AppendDrop(records, count, reason);
        // The map is emptied first, so losses raised by this very append (spool full, for example)
        // collect for the next round.
        auto losses = std::exchange(m_unrecordedLosses, {});
        // On failure, the losses taken out are merged back with any added during the attempt.
        if (!AppendLines(records, 0, ContextInForce())) {
            // Kept for the next write.
            for (const auto& [reason, count] : losses) m_unrecordedLosses[reason] += count;
            return;
        }
    }
}

}  // namespace tavrin2
