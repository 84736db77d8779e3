/*
 * Implements the public logger as a thin front over three parts. An EventQueue takes events from
 * any thread; a SpoolWriter drains it into the spool folder and wakes the Poster; the Poster sends
 * the spool to the collector. The Builder clamps each option into a usable range, and build fills
 * in a default spool folder. Each public call that can allocate catches exceptions, so a failure
 * ends the call and not the caller.
 */
#include "tavrin2/Logger.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "EventQueue.h"
#include "Poster.h"
#include "SpoolLine.h"
#include "SpoolWriter.h"

namespace tavrin2 {
namespace {

// "$XDG_CACHE_HOME/kestrel/tavrin2/<app>" (else "$HOME/.cache/..."), the app id made a plain name.
std::filesystem::path DefaultSpoolFolder(const std::string& appId) {
    std::filesystem::path cache;
    // Only absolute paths are taken from the environment; an empty or relative value falls through
    // to the next choice.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        cache = std::filesystem::path(home) / ".cache";
    } else {
        cache = "/tmp";
    }
    std::string name;
    for (const char c : appId) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        // Each character other than a letter, digit, '-', '_' or '.' becomes '_', so "my app/2"
        // becomes "my_app_2".
        name.push_back(plain ? c : '_');
    }
    // These names would resolve to the tavrin2 folder itself or to its parent instead of a folder
    // of its own.
    if (name.empty() || name == "." || name == "..") name = "default";
    return cache / "kestrel" / "tavrin2" / name;
}

}  // namespace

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
    // This and the other setters clamp their input: capacity at least 1, spool cap at least 64
    // KiB, batch bytes at least 1024, and timeouts non-negative or at least 1 ms.
    m_options.queueCapacity = std::max<std::size_t>(1, capacity);
    return *this;
}

Logger::Builder& Logger::Builder::setSpoolCap(uint64_t bytes) {
    m_options.spoolCap = std::max<uint64_t>(64 * 1024, bytes);
    return *this;
}

Logger::Builder& Logger::Builder::setFlushTimeout(std::chrono::milliseconds timeout) {
    m_options.flushTimeout = std::max(timeout, std::chrono::milliseconds(0));
    return *this;
}

Logger::Builder& Logger::Builder::setRetryPolicy(std::chrono::milliseconds initial,
                                                 std::chrono::milliseconds longest) {
    m_options.retryInitial = std::max(initial, std::chrono::milliseconds(1));
    // longest is never below initial: (500 ms, 100 ms) gives 500 ms for both.
    m_options.retryLongest = std::max(longest, m_options.retryInitial);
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

Logger::Builder& Logger::Builder::setCompression(bool gzip) {
    m_options.gzip = gzip;
    return *this;
}

Logger::Builder& Logger::Builder::setBatchBytes(std::size_t bytes) {
    m_options.batchBytes = std::max<std::size_t>(1024, bytes);
    return *this;
}

std::unique_ptr<Logger> Logger::Builder::build() const {
    try {
        // Works on a copy, so the builder stays unchanged and can build again.
        Options options = m_options;
        // The default is resolved at build time from the environment then in force.
        if (options.spoolFolder.empty()) options.spoolFolder = DefaultSpoolFolder(options.appId).string();
        return std::unique_ptr<Logger>(new Logger(options));
    } catch (...) {
        // Any exception during construction gives null instead of escaping.
        return nullptr;
    }
}

Logger::Logger(const Builder::Options& options) {
    const std::string instance = NewInstanceId();
    // The Poster is made before the writer, whose wake callback holds a raw pointer to it. Both
    // use the same instance id.
    m_poster = std::make_unique<Poster>(options.spoolFolder, options, instance);
    m_queue = std::make_unique<EventQueue>(options.logLevel, options.queueCapacity);
    Poster* poster = m_poster.get();
    m_writer = std::make_unique<SpoolWriter>(*m_queue, options.spoolFolder, options.appId, instance,
                                             options.spoolCap, [poster] { poster->Wake(); });
    m_flushTimeout = options.flushTimeout;
}

Logger::~Logger() {
    const auto deadline = std::chrono::steady_clock::now() + m_flushTimeout;
    // Closing first lets the writer take what is still queued. The writer stops before the poster,
    // the order in which data flows between them, and both share one deadline.
    m_queue->Close();
    m_writer->Stop(deadline);
    m_poster->Stop(deadline);
}

// Only allocation failures can throw below; they end the call, never the caller.
bool Logger::addAttribute(const std::string& key, const std::string& value) {
    try {
        return m_queue->AddAttribute(key, value);
    } catch (...) {
        return false;
    }
}

bool Logger::removeAttribute(const std::string& key) {
    try {
        return m_queue->RemoveAttribute(key);
    } catch (...) {
        return false;
    }
}

void Logger::setUserId(const std::string& userId) {
    try {
        m_queue->SetUserId(userId);
    } catch (...) {
    }
}

void Logger::setAttributes(Attributes attributes, const std::string& userId) {
    try {
        m_queue->SetAttributes(std::move(attributes), userId);
    } catch (...) {
    }
}

void Logger::send(Level level, StaticName event, Fields&& fields) {
    try {
        m_queue->Push(level, event, std::move(fields));
    } catch (...) {
    }
}

bool Logger::flush(std::chrono::milliseconds timeout) { return m_queue->WaitHandled(timeout); }

bool Logger::flushPosted(std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    // Events must be spooled before the poster is asked about them. The poster gets only the time
    // left, never less than zero.
    if (!m_queue->WaitHandled(timeout)) return false;
    const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start);
    try {
        return m_poster->WaitAcknowledged(std::max(left, std::chrono::milliseconds(0)));
    } catch (...) {
        return false;
    }
}

Logger::Stats Logger::stats() const {
    Stats stats;
    m_queue->AddStats(stats);
    m_writer->AddStats(stats);
    m_poster->AddStats(stats);
    return stats;
}

void Logger::Send(Level level, std::string_view event, Fields&& fields) {
    try {
        m_queue->Push(level, event, std::move(fields));
    } catch (...) {
    }
}

}  // namespace tavrin2
