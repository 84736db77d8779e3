#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Marks what libtavrin2.so exports; its users see a plain declaration (see SkeinExport.h).
#ifdef tavrin2_EXPORTS
#define TAVRIN2_API __attribute__((visibility("default")))
#else
#define TAVRIN2_API
#endif

namespace tavrin2 {

class LoggerCore;

// Severity of an event, as numbers: the spool records them and `setLogLevel` compares with them.
enum class Level : int { kFatal = 0, kError = 3, kWarning = 4, kInfo = 5, kDebug = 7 };

// The report client: applications hand it named events with string fields; it stamps each event
// with the attributes and user id current at that moment and delivers it in the background.
//
// Delivery: one background thread owned by the logger writes every event as one JSON line to the
// spool file "events.jsonl" in the spool folder, and, when a collector address is configured,
// POSTs batches of those lines (Content-Type application/x-ndjson) to it, retrying failed batches
// with exponential back-off. The calling thread only enqueues: no file or network I/O happens
// there. The queue is bounded; an event that does not fit is dropped and counted (`stats()`).
//
// The spool holds two kinds of lines, objects with their keys in this order:
//  - a context line, written before the first event that carries a new set of attributes or a new
//    user id: "app" (application id), "context" (its number within this logger, from 1), "userId",
//    "attributes" (in the order they were added);
//  - an event line: "app", "seq" (number of the event within this logger, from 1), "time"
//    (milliseconds since 1970 UTC when the event was sent), "level" (the `Level` number), "event"
//    (name), "context" (the number of the context line that holds its attributes and user id),
//    "fields" (sorted by key).
// Every posted batch carries its events' context lines, so a batch can be read on its own.
//
// Thread rules: every method may be called from any thread. Destroying the logger stops the
// thread after it has spooled what was queued and tried to post what is pending, within the
// flush time-out (2 s unless set); whatever is still undelivered then is counted as failed.
class TAVRIN2_API Logger {
public:
    using Fields = std::map<std::string, std::string>;

    struct Stats {
        uint64_t accepted = 0;     // events enqueued
        uint64_t dropped = 0;      // events refused because the queue was full
        uint64_t filtered = 0;     // events below the log level
        uint64_t spooled = 0;      // events written to the spool file
        uint64_t spoolFailed = 0;  // events the spool file could not take
        uint64_t posted = 0;       // events the collector accepted
        uint64_t postFailed = 0;   // events given up on after the retries, or left at shutdown
    };

    class TAVRIN2_API Builder {
    public:
        // appId: the application's name, written as "app" in every record.
        // collector: http:// or https:// address that batches are POSTed to; empty, or any other
        //     scheme, means spool only.
        // spoolFolder: folder of the spool file "events.jsonl", created (mode 0700) when missing;
        //     empty means no spool.
        Builder(const std::string& appId, const std::string& collector, const std::string& spoolFolder);

        // Events with a level number above `level` are not sent (7, the default, sends all).
        Builder& setLogLevel(int level);
        // Events queued but not yet taken by the background thread; at least 1.
        Builder& setQueueCapacity(std::size_t capacity);
        // Events kept for posting while the collector is unreachable; the oldest go first.
        Builder& setPendingCapacity(std::size_t capacity);
        // Time the destructor may spend delivering what is left.
        Builder& setFlushTimeout(std::chrono::milliseconds timeout);
        // Back-off before the n-th retry is initial * 2^(n-1), at most `longest`; a batch is
        // given up after `attempts` failed posts.
        Builder& setRetryPolicy(std::chrono::milliseconds initial, std::chrono::milliseconds longest,
                                int attempts);
        // Time-out of one POST.
        Builder& setRequestTimeout(std::chrono::milliseconds timeout);
        // CA bundle for https collectors with a private CA; empty uses the system store.
        Builder& setCaFile(const std::string& caFile);

        // Starts the background thread; null only when the thread could not be started.
        std::unique_ptr<Logger> build() const;

        struct Options {
            std::string appId;
            std::string collector;
            std::string spoolFolder;
            std::string caFile;
            int logLevel = 7;
            std::size_t queueCapacity = 1 << 17;
            std::size_t pendingCapacity = 10000;
            std::chrono::milliseconds flushTimeout{2000};
            std::chrono::milliseconds retryInitial{500};
            std::chrono::milliseconds retryLongest{30000};
            int retryAttempts = 5;
            std::chrono::milliseconds requestTimeout{5000};
        };

    private:
        Options m_options;
    };

    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Later events carry the attribute; a second add of a key replaces its value in place.
    // Returns false for an empty key.
    bool addAttribute(const std::string& key, const std::string& value);
    // Returns false when the key was not set.
    bool removeAttribute(const std::string& key);
    void setUserId(const std::string& userId);

    template <class F = Fields>
    void d(std::string_view event, F&& fields) {
        Send(Level::kDebug, event, ToFields(std::forward<F>(fields)));
    }
    template <class F = Fields>
    void e(std::string_view event, F&& fields) {
        Send(Level::kError, event, ToFields(std::forward<F>(fields)));
    }
    template <class F = Fields>
    void f(std::string_view event, F&& fields) {
        Send(Level::kFatal, event, ToFields(std::forward<F>(fields)));
    }
    template <class F = Fields>
    void i(std::string_view event, F&& fields) {
        Send(Level::kInfo, event, ToFields(std::forward<F>(fields)));
    }
    template <class F = Fields>
    void w(std::string_view event, F&& fields) {
        Send(Level::kWarning, event, ToFields(std::forward<F>(fields)));
    }

    // Blocks until every event sent before the call has reached the spool (or was given up), or
    // until the time-out; returns false on time-out. Posting is not waited for.
    bool flush(std::chrono::milliseconds timeout);

    Stats stats() const;

private:
    explicit Logger(const Builder::Options& options);

    template <class F>
    static Fields ToFields(F&& fields) {
        if constexpr (std::is_constructible_v<Fields, F&&>) {
            return Fields(std::forward<F>(fields));
        } else {
            return Fields(fields.begin(), fields.end());
        }
    }

    void Send(Level level, std::string_view event, Fields&& fields);

    std::unique_ptr<LoggerCore> m_core;
};

}  // namespace tavrin2
