/*
 * Runs a self-contained logger on its own thread. Callers append records to an in-memory queue
 * under the mutex. The thread swaps the queue out, writes each record as a JSON line to the spool
 * and, when the collector is enabled, keeps the line in a pending list. A context line precedes
 * the first record of each new context, and its text is kept by number so every POST can carry the
 * context lines its events name. The destructor sets a stop deadline and joins the thread, which
 * posts what it can before then.
 */
#include "LoggerCore.h"

#include <algorithm>
#include <exception>

#include "JsonText.h"

namespace tavrin2 {
namespace {
// The most pending lines sent in one POST.
constexpr std::size_t kBatchSize = 500;
}

LoggerCore::LoggerCore(const Logger::Builder::Options& options)
    : m_options(options),
      m_context(std::make_shared<const Context>()),
      m_spool(options.spoolFolder),
      m_spoolEnabled(!options.spoolFolder.empty()),
      m_collector(options.collector, options.caFile) {
    // Escaped once here and reused in every line.
    AppendJsonString(m_appJson, m_options.appId);
    // Started in the body, after every member is constructed, because Run reads them at once.
    m_thread = std::thread([this] { Run(); });
}

LoggerCore::~LoggerCore() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_stopDeadline = Clock::now() + m_options.flushTimeout;
        // Publishing the deadline in m_abortAt lets a Post already under way end when the deadline
        // passes instead of running to its full timeout.
        m_abortAt = m_stopDeadline.time_since_epoch().count();
    }
    m_wake.notify_all();
    // Returns after Run has written the last queued records and finished posting.
    m_thread.join();
}

bool LoggerCore::AddAttribute(const std::string& key, const std::string& value) {
    if (key.empty()) return false;
    std::lock_guard lock(m_mutex);
    auto next = std::make_shared<Context>(*m_context);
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

bool LoggerCore::RemoveAttribute(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto found = std::find_if(m_context->attributes.begin(), m_context->attributes.end(),
                              [&](const auto& entry) { return entry.first == key; });
    if (found == m_context->attributes.end()) return false;
    auto next = std::make_shared<Context>(*m_context);
    next->attributes.erase(next->attributes.begin() + (found - m_context->attributes.begin()));
    m_context = std::move(next);
    return true;
}

void LoggerCore::SetUserId(const std::string& userId) {
    std::lock_guard lock(m_mutex);
    auto next = std::make_shared<Context>(*m_context);
    next->userId = userId;
    m_context = std::move(next);
}

void LoggerCore::Send(Level level, std::string_view event, Logger::Fields&& fields) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (static_cast<int>(level) > m_options.logLevel) {
            ++m_stats.filtered;
            return;
        }
        if (m_queue.size() >= m_options.queueCapacity) {
            ++m_stats.dropped;
            return;
        }
        ++m_stats.accepted;
        wake = m_queue.empty();
        // Only accepted records take a sequence number, so Flush can wait on the last one handed
        // out.
        m_queue.push_back(Record{++m_lastSeq, now, level, std::string(event), std::move(fields), m_context});
    }
    // The thread sleeps only on an empty queue, so only the first event needs to wake it.
    if (wake) m_wake.notify_one();
}

bool LoggerCore::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const uint64_t target = m_lastSeq;
    // Delivered means spooled or counted as a spool failure, not posted.
    return m_progress.wait_for(lock, timeout, [&] { return m_deliveredSeq >= target; });
}

Logger::Stats LoggerCore::GetStats() const {
    std::lock_guard lock(m_mutex);
    return m_stats;
}

void LoggerCore::Run() {
    try {
        std::vector<Record> batch;
        for (;;) {
            bool stopping = false;
            {
                std::unique_lock lock(m_mutex);
                const auto ready = [&] { return !m_queue.empty() || m_stopping; };
                // With lines waiting to post, the wait also ends at the next attempt time so a
                // retry is not missed; otherwise the thread sleeps until events arrive or a stop
                // is requested.
                if (m_collector.Enabled() && !m_pending.empty()) {
                    m_wake.wait_until(lock, m_nextAttempt, ready);
                } else {
                    m_wake.wait(lock, ready);
                }
                batch.swap(m_queue);
                stopping = m_stopping;
            }
            // Delivered before the stop check, so records queued before the destructor ran still
            // reach the spool.
            if (!batch.empty()) Deliver(batch);
            if (stopping) {
                FinishPosting(m_stopDeadline);
                return;
            }
            // A wake for new events can come before the retry time, so the time is checked again.
            if (m_collector.Enabled() && !m_pending.empty() && Clock::now() >= m_nextAttempt) {
                // With no stop deadline yet, the post gets the full request timeout.
                PostOne(Clock::time_point::max());
            }
        }
    } catch (const std::exception&) {
        // Only allocation can throw here; the events still queued are lost with the thread.
    }
}

bool LoggerCore::NoteContext(const std::shared_ptr<const Context>& context) {
    // Compared by pointer, so each swap of the context gets a new number even when its contents
    // match. Example: records with contexts A, A, B produce context 1, event, event, context 2,
    // event.
    if (context == m_currentContext) return false;
    m_currentContext = context;
    ++m_contextNumber;
    m_contextLine.clear();
    m_contextLine += "{\"app\":";
    m_contextLine += m_appJson;
    m_contextLine += ",\"context\":";
    m_contextLine += std::to_string(m_contextNumber);
    m_contextLine += ",\"userId\":";
    AppendJsonString(m_contextLine, context->userId);
    m_contextLine += ",\"attributes\":{";
    bool first = true;
    for (const auto& [key, value] : context->attributes) {
        if (!first) m_contextLine.push_back(',');
        first = false;
        AppendJsonString(m_contextLine, key);
        m_contextLine.push_back(':');
        AppendJsonString(m_contextLine, value);
    }
    m_contextLine += "}}";
    return true;
}

void LoggerCore::Deliver(std::vector<Record>& batch) {
    // Written in slices of about a megabyte, so a long backlog needs no buffer of its size.
    constexpr std::size_t kSlice = 1 << 20;
    std::string& lines = m_lines;
    std::string& line = m_line;
    lines.clear();
    // Once one Append fails, && skips the batch's remaining slices and the whole batch counts as a
    // spool failure.
    bool spooled = m_spoolEnabled;
    for (const Record& record : batch) {
        if (NoteContext(record.context)) {
            lines += m_contextLine;
            lines.push_back('\n');
            // Kept by number so PostOne can put this line in front of any batch that needs it.
            if (m_collector.Enabled()) m_pendingContexts.emplace(m_contextNumber, m_contextLine);
        }
        line.clear();
        line += "{\"app\":";
        line += m_appJson;
        line += ",\"seq\":";
        line += std::to_string(record.seq);
        line += ",\"time\":";
        line += std::to_string(record.timeMs);
        line += ",\"level\":";
        line += std::to_string(static_cast<int>(record.level));
        line += ",\"event\":";
        AppendJsonString(line, record.event);
        line += ",\"context\":";
        // m_contextNumber is now this record's context, since NoteContext ran just above.
        line += std::to_string(m_contextNumber);
        line += ",\"fields\":{";
        bool first = true;
        for (const auto& [key, value] : record.fields) {
            if (!first) line.push_back(',');
            first = false;
            AppendJsonString(line, key);
            line.push_back(':');
            AppendJsonString(line, value);
        }
        line += "}}";
        lines += line;
        lines.push_back('\n');
        if (m_collector.Enabled()) AddPending(line);
        if (lines.size() >= kSlice) {
            spooled = spooled && m_spool.Append(lines);
            lines.clear();
        }
    }
    if (!lines.empty()) spooled = spooled && m_spool.Append(lines);
    {
        std::lock_guard lock(m_mutex);
        if (spooled) {
            m_stats.spooled += batch.size();
        } else if (m_spoolEnabled) {
            m_stats.spoolFailed += batch.size();
        }
        // Run calls this only with a non-empty batch, so back() exists. Flush waiters are woken
        // after the lock is released.
        m_deliveredSeq = batch.back().seq;
    }
    batch.clear();
    m_progress.notify_all();
}

void LoggerCore::AddPending(std::string line) {
    // When the pending list is full, the oldest line is dropped and counted as a post failure; a
    // capacity of 0 acts as 1.
    if (m_pending.size() >= std::max<std::size_t>(1, m_options.pendingCapacity)) {
        m_pending.pop_front();
        std::lock_guard lock(m_mutex);
        ++m_stats.postFailed;
    }
    m_pending.push_back(PendingEvent{m_contextNumber, std::move(line)});
}

void LoggerCore::PostOne(Clock::time_point deadline) {
    const std::size_t count = std::min(kBatchSize, m_pending.size());
    // Every batch carries the context lines of its events, so the collector can read it alone.
    std::string body;
    uint64_t context = 0;
    for (std::size_t k = 0; k < count; ++k) {
        // A context line is inserted wherever the number changes: contexts 1, 1, 2 give context 1,
        // event, event, context 2, event. A context that is no longer kept is left out.
        if (m_pending[k].context != context) {
            context = m_pending[k].context;
            const auto found = m_pendingContexts.find(context);
            if (found != m_pendingContexts.end()) {
                body += found->second;
                body.push_back('\n');
            }
        }
        body += m_pending[k].line;
        body.push_back('\n');
    }
    auto timeout = m_options.requestTimeout;
    // During shutdown a request may use no more than the time left before the deadline.
    if (deadline != Clock::time_point::max()) {
        timeout =
            std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    const auto result = m_collector.Post(body, timeout, m_abortAt);
    // kRejected, kTooLarge and kFailed drop the batch at once; only kRetry is tried again.
    bool dropBatch = result != CollectorClient::Result::kRetry;
    if (result == CollectorClient::Result::kRetry) {
        ++m_failedAttempts;
        // After retryAttempts retryable failures in a row, the batch is dropped and counted as
        // failed.
        if (m_failedAttempts >= m_options.retryAttempts) {
            dropBatch = true;
        } else {
            auto backoff = m_options.retryInitial;
            // The wait doubles for each earlier failure, up to the cap. Example: initial 1 s and
            // longest 30 s give 4 s on the third failure.
            for (int k = 1; k < m_failedAttempts && backoff < m_options.retryLongest; ++k) backoff *= 2;
            m_nextAttempt = Clock::now() + std::min(backoff, m_options.retryLongest);
        }
    }
    if (!dropBatch) return;
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
    // Contexts below the one named by the oldest remaining line are no longer needed. With nothing
    // left, the current context is kept, because its line is not added again for later events in
    // it.
    const uint64_t oldestNeeded = m_pending.empty() ? m_contextNumber : m_pending.front().context;
    m_pendingContexts.erase(m_pendingContexts.begin(), m_pendingContexts.lower_bound(oldestNeeded));
    m_failedAttempts = 0;
    m_nextAttempt = Clock::now();
    std::lock_guard lock(m_mutex);
    if (result == CollectorClient::Result::kAccepted) {
        m_stats.posted += count;
    } else {
        m_stats.postFailed += count;
    }
}

void LoggerCore::FinishPosting(Clock::time_point deadline) {
    while (m_collector.Enabled() && !m_pending.empty()) {
        const auto now = Clock::now();
        // Stops once the deadline has passed or the next retry would fall after it, rather than
        // sleeping past it.
        if (now >= deadline || m_nextAttempt >= deadline) break;
        if (now < m_nextAttempt) std::this_thread::sleep_until(m_nextAttempt);
        PostOne(deadline);
    }
    std::lock_guard lock(m_mutex);
    // Whatever could not be posted in time is counted as failed and discarded.
    m_stats.postFailed += m_pending.size();
    m_pending.clear();
    m_pendingContexts.clear();
}

}  // namespace tavrin2
