#include "LoggerCore.h"

#include <algorithm>
#include <exception>

#include "JsonText.h"

namespace tavrin2 {
namespace {
constexpr std::size_t kBatchSize = 500;
}

LoggerCore::LoggerCore(const Logger::Builder::Options& options)
    : m_options(options),
      m_context(std::make_shared<const Context>()),
      m_spool(options.spoolFolder),
      m_spoolEnabled(!options.spoolFolder.empty()),
      m_collector(options.collector, options.caFile) {
    AppendJsonString(m_appJson, m_options.appId);
    m_thread = std::thread([this] { Run(); });
}

LoggerCore::~LoggerCore() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_stopDeadline = Clock::now() + m_options.flushTimeout;
        m_abortAt = m_stopDeadline.time_since_epoch().count();
    }
    m_wake.notify_all();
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
        m_queue.push_back(Record{++m_lastSeq, now, level, std::string(event), std::move(fields), m_context});
    }
    // The thread sleeps only on an empty queue, so only the first event needs to wake it.
    if (wake) m_wake.notify_one();
}

bool LoggerCore::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const uint64_t target = m_lastSeq;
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
                if (m_collector.Enabled() && !m_pending.empty()) {
                    m_wake.wait_until(lock, m_nextAttempt, ready);
                } else {
                    m_wake.wait(lock, ready);
                }
                batch.swap(m_queue);
                stopping = m_stopping;
            }
            if (!batch.empty()) Deliver(batch);
            if (stopping) {
                FinishPosting(m_stopDeadline);
                return;
            }
            if (m_collector.Enabled() && !m_pending.empty() && Clock::now() >= m_nextAttempt) {
                PostOne(Clock::time_point::max());
            }
        }
    } catch (const std::exception&) {
        // Only allocation can throw here; the events still queued are lost with the thread.
    }
}

void LoggerCore::RenderContext(const std::shared_ptr<const Context>& context) {
    if (context == m_renderedFor) return;
    m_renderedContext.clear();
    m_renderedContext += ",\"userId\":";
    AppendJsonString(m_renderedContext, context->userId);
    m_renderedContext += ",\"attributes\":{";
    bool first = true;
    for (const auto& [key, value] : context->attributes) {
        if (!first) m_renderedContext.push_back(',');
        first = false;
        AppendJsonString(m_renderedContext, key);
        m_renderedContext.push_back(':');
        AppendJsonString(m_renderedContext, value);
    }
    m_renderedContext += "}";
    m_renderedFor = context;
}

void LoggerCore::Deliver(std::vector<Record>& batch) {
    std::string lines;
    lines.reserve(batch.size() * 512);
    std::string line;
    for (const Record& record : batch) {
        RenderContext(record.context);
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
        line += m_renderedContext;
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
        if (m_collector.Enabled()) AddPending(line);
        lines += line;
        lines.push_back('\n');
    }
    const bool spooled = m_spoolEnabled && m_spool.Append(lines);
    {
        std::lock_guard lock(m_mutex);
        if (spooled) {
            m_stats.spooled += batch.size();
        } else if (m_spoolEnabled) {
            m_stats.spoolFailed += batch.size();
        }
        m_deliveredSeq = batch.back().seq;
    }
    batch.clear();
    m_progress.notify_all();
}

void LoggerCore::AddPending(std::string line) {
    if (m_pending.size() >= std::max<std::size_t>(1, m_options.pendingCapacity)) {
        m_pending.pop_front();
        std::lock_guard lock(m_mutex);
        ++m_stats.postFailed;
    }
    m_pending.push_back(std::move(line));
}

void LoggerCore::PostOne(Clock::time_point deadline) {
    const std::size_t count = std::min(kBatchSize, m_pending.size());
    std::string body;
    for (std::size_t k = 0; k < count; ++k) {
        body += m_pending[k];
        body.push_back('\n');
    }
    auto timeout = m_options.requestTimeout;
    if (deadline != Clock::time_point::max()) {
        timeout =
            std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    const auto result = m_collector.Post(body, timeout, m_abortAt);
    bool dropBatch = result != CollectorClient::Result::kRetry;
    if (result == CollectorClient::Result::kRetry) {
        ++m_failedAttempts;
        if (m_failedAttempts >= m_options.retryAttempts) {
            dropBatch = true;
        } else {
            auto backoff = m_options.retryInitial;
            for (int k = 1; k < m_failedAttempts && backoff < m_options.retryLongest; ++k) backoff *= 2;
            m_nextAttempt = Clock::now() + std::min(backoff, m_options.retryLongest);
        }
    }
    if (!dropBatch) return;
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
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
        if (now >= deadline || m_nextAttempt >= deadline) break;
        if (now < m_nextAttempt) std::this_thread::sleep_until(m_nextAttempt);
        PostOne(deadline);
    }
    std::lock_guard lock(m_mutex);
    m_stats.postFailed += m_pending.size();
    m_pending.clear();
}

}  // namespace tavrin2
