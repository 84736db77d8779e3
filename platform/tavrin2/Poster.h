#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CollectorClient.h"
#include "IBatchEncoder.h"
#include "SpoolFile.h"
#include "SpoolLine.h"
#include "os/FileLock.h"
#include "tavrin2/Logger.h"

namespace tavrin2 {

// The poster: owns the thread that sends the spool's lines to the collector, from the cursor on,
// and moves the cursor past what the collector acknowledged. Of all the posters sharing a spool
// folder, only the one holding "events.post.lock" posts. A failed post is retried, for as long as
// the poster lives. While the collector is away or busy (no answer, 429, 502, 503, 504) the wait
// doubles from the initial one up to the longest (80 % to 100 % of it, at random, so that many
// clients do not retry in step), or is the collector's Retry-After when that is shorter than the
// longest; any other failure (another status, a 2xx that is not an acknowledgement) waits the
// longest, so a misconfigured collector is not hammered. The debug output names each new kind of
// failure once. A batch the collector refuses as such (400, 422) is split until the refused event
// is found; that event is passed over, counted and recorded in the spool. A 413 halves the batch,
// and each success lets it grow back by an eighth. Batches are bounded by lines and by body bytes.
//
// Without a usable collector address there is no thread. Otherwise the constructor starts it;
// `Stop` lets it post what is pending until `deadline`, then ends and joins it (the destructor stops
// at once). `Wake` may be called from any thread.
class Poster {
public:
    using Clock = std::chrono::steady_clock;

    Poster(std::filesystem::path folder, const Logger::Builder::Options& options,
           const std::string& instance);
    ~Poster();
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    bool Enabled() const { return m_collector.Enabled(); }
    // New lines are in the spool.
    void Wake();
    void Stop(Clock::time_point deadline);
    // Blocks until the cursor has passed every line in the spool at the call, at most `timeout`.
    bool WaitAcknowledged(std::chrono::milliseconds timeout);
    void AddStats(Logger::Stats& stats) const;

private:
    struct Context {
        std::string line;
        Json::Value value;
    };
    enum class Round { kPosted, kIdle, kFailed, kStop };

    void Run();
    Round PostRound();
    void LoadAcknowledgedContexts();
    void ParseBatch(const SpoolFile::Span& span, std::vector<Json::Value>& values,
                    std::vector<BatchItem>& items);
    // `value` may be null when the encoder needs no values.
    void RememberContext(const std::string& line, const SpoolLineHead& head, const Json::Value* value);
    void ForgetContextsBefore(const std::vector<BatchItem>& acknowledged);
    void PassOverRefused(const BatchItem& item, uint64_t end, uint64_t readKept);
    // Keeps the items whose body fits the byte bound (at least one) and returns their body.
    std::string EncodeWithinBound(std::vector<BatchItem>& items);
    Round Failed(const CollectorClient::Answer& answer, bool acknowledgementMissing);
    void Succeeded(std::size_t bodyBytes);
    void RecordRefused(uint64_t refused);
    std::chrono::milliseconds NextBackOff();
    std::chrono::milliseconds Jittered(std::chrono::milliseconds wait);
    // Sleeps until `until`, a stop, or (when `idle`) news of spooled lines; false when the poster
    // is to end instead: it is stopping and has no news, or the wait would pass its deadline.
    bool Wait(Clock::time_point until, bool idle);
    bool StoppingNow() const;

    const Logger::Builder::Options m_options;
    const std::string m_instance;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_progress;
    bool m_woken = false;
    bool m_stopping = false;
    Clock::time_point m_deadline = Clock::time_point::max();
    // The stop deadline for the transfer in flight, which the stopping thread sets.
    std::atomic<int64_t> m_abortAt{std::numeric_limits<int64_t>::max()};
    std::atomic<uint64_t> m_posted{0};
    std::atomic<uint64_t> m_rejected{0};
    std::atomic<uint64_t> m_postedBytes{0};

    // Owned by the poster's thread.
    CollectorClient m_collector;
    std::unique_ptr<IBatchEncoder> m_encoder;
    SpoolLineWriter m_format;
    SpoolFile m_spool;  // records its losses with m_format
    os::FileLock m_postLock;
    std::map<std::pair<std::string, uint64_t>, Context> m_contexts;  // by run and number
    bool m_contextsLoaded = false;
    std::optional<uint64_t> m_spoolKept;  // where the spool's kept lines began at the last read
    std::size_t m_batchLines;
    int m_failures = 0;
    // The wait after the failure just seen, when it is not the back-off's.
    std::optional<std::chrono::milliseconds> m_failureWait;
    // The failure the debug output last named; empty while posts succeed.
    std::string m_failureShown;
    std::mt19937 m_random;

    std::thread m_thread;  // last: starts after everything above exists
};

}  // namespace tavrin2
