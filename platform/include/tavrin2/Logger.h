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
#include <vector>

// Marks what libtavrin2.so exports; its users see a plain declaration (see SkeinExport.h).
#ifdef tavrin2_EXPORTS
#define TAVRIN2_API __attribute__((visibility("default")))
#else
#define TAVRIN2_API
#endif

namespace tavrin2 {

class EventQueue;
class SpoolWriter;
class Poster;

// Severity of an event, as numbers: the spool records them and `setLogLevel` compares with them.
enum class Level : int { kFatal = 0, kError = 3, kWarning = 4, kInfo = 5, kDebug = 7 };

// The report client: applications hand it named events with string fields; it stamps each event
// with the attributes and user id current at that moment and delivers it in the background.
//
// Delivery. The calling thread only enqueues (no file or network I/O there); the queue is bounded,
// and an event that does not fit is dropped and counted. A spool writer thread appends the queued
// events to the spool file "events.jsonl" in the spool folder, one JSON line each, a batch of whole
// lines per write: a line is in the file whole or not at all. The spool is the durable queue: when a
// collector address is configured, a poster thread sends the spool's lines in batches from a cursor
// kept in "events.cursor" (the end of the last line the collector acknowledged), so an outage of
// any length, or a restart of the application in between, loses nothing. Failed posts are retried
// for as long as the logger lives: a collector that is away or busy (no answer, 429, 502, 503,
// 504) with exponential back-off (up to 30 s unless set) and jitter, or after its Retry-After when
// that is shorter than the longest back-off; any other failure (another status, or a 2xx answer
// that is not the protocol's acknowledgement, such as a captive portal's page) after the longest
// back-off. A 413 halves the batch, which grows back gradually after successes.
//  - A collector address ending in "/v1/logs" receives OTLP/HTTP JSON (`resourceLogs`), gzip-compressed
//    unless set otherwise: each run and attribute set is a resource ("service.name",
//    "service.instance.id", "host.arch", "os.type", "os.version", "user.id" once set, the
//    attributes under their semantic-convention names where there is one, "kestrel.<key>"
//    otherwise), each event a log record (time and observed time, severity, "eventName" and the
//    body, its fields as "kestrel.<field>" and "tavrin2.seq" as attributes). The answer must be an
//    ExportLogsServiceResponse; events it counts as rejected are recorded as lost.
//  - Any other http(s) address receives the spool lines themselves (application/x-ndjson), each
//    batch with the context lines its events name. The collector answers {"accepted": K} to
//    acknowledge the first K lines; the rest are sent again.
// Several loggers (of this process or of others) may share a spool folder; they serialise through
// "events.lock", and one of them at a time posts for all ("events.post.lock").
//
// Losses are never silent. The spool is bounded (64 MiB unless set): when full, the oldest whole
// lines go first. Every loss (queue full, spool full, a spool write that failed, an event the
// collector refused for good) is counted in `stats()`, written to the debug output, and written to
// the spool as a drop record that is posted like an event.
//
// The spool holds four kinds of lines, objects with their keys in this order:
//  - a context line, written before the first event that carries a new set of attributes or a new
//    user id (and again when it did not reach the file): "app" (application id), "instance" (this
//    logger's run, a random id), "context" (its number within the run, from 1), "userId",
//    "attributes" (in the order they were added);
//  - an event line: "app", "instance", "seq" (number of the event within the run, from 1), "time"
//    (milliseconds since 1970 UTC when the event was sent), "level" (the `Level` number), "event"
//    (name), "context" (the number of the context line that holds its attributes and user id),
//    "fields" (sorted by key);
//  - a drop record: "app", "instance", "time", "dropped" (number of events lost), "reason" ("queue
//    full", "spool full", "spool write failed", "rejected by the collector", "incomplete line");
//  - nothing else: a line cut short by a crash is removed before the next line is written, by
//    whichever logger writes it.
// When the oldest lines are removed to keep within the cap, the context lines that remaining events
// name, and a drop record of what went, are written at the head of the new file in the same step.
//
// Thread rules: every method may be called from any thread. Destroying the logger stops both
// threads after the writer has spooled what was queued and the poster has tried to post what is
// pending, within the flush time-out (2 s unless set); what is still unposted stays in the spool for
// the next logger.
class TAVRIN2_API Logger {
public:
    using Fields = std::map<std::string, std::string>;
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    // An event name that lives as long as the program (a string literal, a static constant): events
    // keep it without a copy. Only a constant expression makes one, so a passing buffer cannot.
    class StaticName {
    public:
        template <std::size_t N>
        consteval StaticName(const char (&text)[N]) : m_text(text, N - 1) {}
        std::string_view text() const { return m_text; }

    private:
        std::string_view m_text;
    };

    struct Stats {
        uint64_t accepted = 0;     // events enqueued
        uint64_t dropped = 0;      // events refused because the queue was full
        uint64_t filtered = 0;     // events below the log level
        uint64_t spooled = 0;      // events written to the spool file
        uint64_t spoolFailed = 0;  // events lost because the spool file could not take them
        uint64_t capDropped = 0;   // unposted events removed to keep the spool within its cap
        uint64_t posted = 0;       // events the collector acknowledged (this logger's poster)
        uint64_t rejected = 0;     // events the collector refused for good (400, 413, 422, OTLP partial)
        uint64_t postedBytes = 0;  // bytes of the request bodies the collector acknowledged, as sent
    };

    class TAVRIN2_API Builder {
    public:
        // appId: the application's name, written as "app" in every record.
        // collector: http:// or https:// address that the spool's lines are POSTed to; empty, or any
        //     other scheme, means spool only.
        // spoolFolder: folder of the spool (created, mode 0700, when missing); empty means
        //     "$XDG_CACHE_HOME/kestrel/tavrin2/<appId>" (else "$HOME/.cache/...").
        Builder(const std::string& appId, const std::string& collector, const std::string& spoolFolder);

        // Events with a level number above `level` are not sent (7, the default, sends all).
        Builder& setLogLevel(int level);
        // Events queued but not yet taken by the spool writer; at least 1.
        Builder& setQueueCapacity(std::size_t capacity);
        // Size the spool file is kept within (64 MiB by default; at least 64 KiB).
        Builder& setSpoolCap(uint64_t bytes);
        // Time the destructor may spend spooling and posting what is left.
        Builder& setFlushTimeout(std::chrono::milliseconds timeout);
        // The wait before the n-th retry is about initial * 2^(n-1) (from 80 % to 100 % of it, at
        // random), at most `longest`; retries go on for as long as the logger lives.
        Builder& setRetryPolicy(std::chrono::milliseconds initial, std::chrono::milliseconds longest);
        // Time-out of one POST.
        Builder& setRequestTimeout(std::chrono::milliseconds timeout);
        // CA bundle for https collectors with a private CA; empty uses the system store.
        Builder& setCaFile(const std::string& caFile);
        // Whether OTLP bodies go out gzip-compressed (Content-Encoding: gzip); they do by default.
        // The newline-delimited form is never compressed.
        Builder& setCompression(bool gzip);
        // Bound of one request body before compression (1 MiB by default; at least 1 KiB); a single
        // line larger than that still goes alone.
        Builder& setBatchBytes(std::size_t bytes);

        // Starts the two threads; null only when they could not be started.
        std::unique_ptr<Logger> build() const;

        struct Options {
            std::string appId;
            std::string collector;
            std::string spoolFolder;
            std::string caFile;
            int logLevel = 7;
            std::size_t queueCapacity = 1 << 17;
            uint64_t spoolCap = 64ull << 20;
            std::chrono::milliseconds flushTimeout{2000};
            std::chrono::milliseconds retryInitial{500};
            std::chrono::milliseconds retryLongest{30000};
            std::chrono::milliseconds requestTimeout{5000};
            bool gzip = true;
            std::size_t batchBytes = 1 << 20;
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
    // Replaces every attribute and the user id in one step, so no event carries half of the change.
    // Pairs with an empty key are left out; of a repeated key the last value counts.
    void setAttributes(Attributes attributes, const std::string& userId);

    // The event at a level chosen at run time, its name kept without a copy.
    void send(Level level, StaticName event, Fields&& fields);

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

    // Blocks until every event sent before the call has reached the spool (or was counted lost), or
    // until the time-out; returns false on time-out. Posting is not waited for.
    bool flush(std::chrono::milliseconds timeout);
    // Blocks until the collector has acknowledged every line spooled before the call, or until the
    // time-out; false on time-out, or when nothing is posted (no collector).
    bool flushPosted(std::chrono::milliseconds timeout);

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

    // Declared in the order they start; they stop in reverse (queue closed first, poster last).
    std::unique_ptr<Poster> m_poster;
    std::unique_ptr<EventQueue> m_queue;
    std::unique_ptr<SpoolWriter> m_writer;
    std::chrono::milliseconds m_flushTimeout;
};

}  // namespace tavrin2
