#include "tavrin2/Logger.h"

#include <algorithm>

#include "LoggerCore.h"

namespace tavrin2 {

Logger::Builder::Builder(const std::string& appId, const std::string& collector,
                         const std::string& spoolFolder) {
    m_options.appId = appId;
    m_options.collector = collector;
    m_options.spoolFolder = spoolFolder;
}

Logger::Builder& Logger::Builder::setLogLevel(int level) {
    m_options.logLevel = level;
    return *this;
}

Logger::Builder& Logger::Builder::setQueueCapacity(std::size_t capacity) {
    m_options.queueCapacity = std::max<std::size_t>(1, capacity);
    return *this;
}

Logger::Builder& Logger::Builder::setPendingCapacity(std::size_t capacity) {
    m_options.pendingCapacity = std::max<std::size_t>(1, capacity);
    return *this;
}

Logger::Builder& Logger::Builder::setFlushTimeout(std::chrono::milliseconds timeout) {
    m_options.flushTimeout = std::max(timeout, std::chrono::milliseconds(0));
    return *this;
}

Logger::Builder& Logger::Builder::setRetryPolicy(std::chrono::milliseconds initial,
                                                 std::chrono::milliseconds longest, int attempts) {
    m_options.retryInitial = std::max(initial, std::chrono::milliseconds(1));
    m_options.retryLongest = std::max(longest, m_options.retryInitial);
    m_options.retryAttempts = std::max(attempts, 1);
    return *this;
}

Logger::Builder& Logger::Builder::setRequestTimeout(std::chrono::milliseconds timeout) {
    m_options.requestTimeout = std::max(timeout, std::chrono::milliseconds(1));
    return *this;
}

Logger::Builder& Logger::Builder::setCaFile(const std::string& caFile) {
    m_options.caFile = caFile;
    return *this;
}

std::unique_ptr<Logger> Logger::Builder::build() const {
    try {
        return std::unique_ptr<Logger>(new Logger(m_options));
    } catch (...) {
        return nullptr;
    }
}

Logger::Logger(const Builder::Options& options) : m_core(std::make_unique<LoggerCore>(options)) {}

Logger::~Logger() = default;

// Only allocation failures can throw below; they end the call, never the caller.
bool Logger::addAttribute(const std::string& key, const std::string& value) {
    try {
        return m_core->AddAttribute(key, value);
    } catch (...) {
        return false;
    }
}

bool Logger::removeAttribute(const std::string& key) {
    try {
        return m_core->RemoveAttribute(key);
    } catch (...) {
        return false;
    }
}

void Logger::setUserId(const std::string& userId) {
    try {
        m_core->SetUserId(userId);
    } catch (...) {
    }
}

bool Logger::flush(std::chrono::milliseconds timeout) { return m_core->Flush(timeout); }

Logger::Stats Logger::stats() const { return m_core->GetStats(); }

void Logger::Send(Level level, std::string_view event, Fields&& fields) {
    try {
        m_core->Send(level, event, std::move(fields));
    } catch (...) {
    }
}

}  // namespace tavrin2
