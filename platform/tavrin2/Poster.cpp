/*
 * Posts spooled lines to the collector on a background thread and advances the spool's
 * acknowledgement cursor past what the collector took. Each round takes the folder's post lock,
 * reads unacknowledged lines, parses them into items, pairs events with their remembered context
 * lines, encodes a body within the byte bound, posts it and interprets the answer. The batch size
 * halves on a rejected or too-large post and grows back on success; failures wait with jittered
 * exponential back-off or the collector's Retry-After. Stop sets a deadline shared with the spool
 * and the HTTP transfer, and WaitAcknowledged lets another thread wait until the spool has nothing
 * unacknowledged.
 */
#include "Poster.h"

#include <json/reader.h>

#include <algorithm>
#include <exception>

#include "NdjsonEncoder.h"
#include "OtlpEncoder.h"
#include "os/DebugSink.h"
#include "os/HostFacts.h"

namespace tavrin2 {
namespace {

constexpr std::size_t kBatchLines = 500;
// How often a poster without the post lock, or without news, looks again.
constexpr std::chrono::milliseconds kIdleLook{1000};

bool IsOtlpAddress(const std::string& address) {
    const std::string path = address.substr(0, address.find_first_of("?#"));
    return path.ends_with("/v1/logs");
}

std::unique_ptr<IBatchEncoder> EncoderFor(const std::string& address) {
    if (!IsOtlpAddress(address)) return std::make_unique<NdjsonEncoder>();
    const os::HostFacts facts = os::ReadHostFacts();
    return std::make_unique<OtlpEncoder>(std::vector<std::pair<std::string, std::string>>{
        {"host.arch", facts.arch}, {"os.type", facts.osType}, {"os.version", facts.osVersion}});
}

}  // namespace

Poster::Poster(std::filesystem::path folder, const Logger::Builder::Options& options,
               const std::string& instance)
    : m_options(options),
      m_instance(instance),
      m_collector(options.collector, options.caFile, options.gzip && IsOtlpAddress(options.collector)),
      m_encoder(EncoderFor(options.collector)),
      m_format(options.appId, instance),
      m_spool(folder, &m_format),
      m_postLock((folder / "events.post.lock").string()),
      m_batchLines(kBatchLines),
      m_random(std::random_device{}()) {
    // Spool reads and writes watch this value, so a stop deadline also cuts them short.
    m_spool.SetDeadline(&m_abortAt);
    // With no collector no thread starts, and Stop returns at once.
    if (m_collector.Enabled()) m_thread = std::thread([this] { Run(); });
}

Poster::~Poster() { Stop(Clock::now()); }

void Poster::Wake() {
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_all();
}

void Poster::Stop(Clock::time_point deadline) {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // The earlier deadline wins when Stop is called more than once.
        m_deadline = std::min(m_deadline, deadline);
        m_abortAt = m_deadline.time_since_epoch().count();
    }
    m_wake.notify_all();
    m_thread.join();
}

bool Poster::WaitAcknowledged(std::chrono::milliseconds timeout) {
    if (!Enabled()) return false;
    const auto until = Clock::now() + timeout;
    // Reads through its own spool object with its own deadline, so the waiter does not share the
    // delivery thread's object.
    SpoolFile spool(m_spool.Folder());
    const std::atomic<int64_t> deadline{until.time_since_epoch().count()};
    spool.SetDeadline(&deadline);
    for (;;) {
        // One line is enough to tell: an empty read means all is acknowledged, while a failed read
        // just keeps waiting.
        const auto pending = spool.ReadUnacknowledged(1, 1);
        if (pending && pending->lines.empty()) return true;
        std::unique_lock lock(m_mutex);
        if (Clock::now() >= until) return false;
        // Wakes on each progress notification and in any case every 50 ms to read the spool again.
        m_progress.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
    }
}

void Poster::AddStats(Logger::Stats& stats) const {
    stats.posted += m_posted.load();
    stats.rejected += m_rejected.load();
    stats.postedBytes += m_postedBytes.load();
}

bool Poster::StoppingNow() const {
    std::lock_guard lock(m_mutex);
    return m_stopping && Clock::now() >= m_deadline;
}

bool Poster::Wait(Clock::time_point until, bool idle) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        // A stopping poster goes on only while there is news to post, and never past its deadline.
        if (idle) return std::exchange(m_woken, false);
        // A wait that would end past the stop deadline ends the loop instead.
        if (until > m_deadline) return false;
    }
    // Only idle waits are cut short by Wake; a back-off wait ends early only on stop.
    m_wake.wait_until(lock, until, [&] { return m_stopping || (idle && m_woken); });
    if (idle) m_woken = false;
    return true;
}

std::chrono::milliseconds Poster::NextBackOff() {
    auto wait = m_options.retryInitial;
    // Doubles once for each failure after the first: initial 500 ms and three failures give 500,
    // 1000, 2000 ms, never above the longest.
    for (int k = 1; k < m_failures && wait < m_options.retryLongest; ++k) wait *= 2;
    return Jittered(std::min(wait, m_options.retryLongest));
}

std::chrono::milliseconds Poster::Jittered(std::chrono::milliseconds wait) {
    // Draws uniformly from 80 to 100 percent of the wait, so 1000 ms gives 800 to 1000 ms.
    std::uniform_int_distribution<int64_t> jitter(wait.count() * 4 / 5, wait.count());
    return std::chrono::milliseconds(jitter(m_random));
}

void Poster::Run() {
    for (;;) {
        Round round = Round::kStop;
        try {
            round = PostRound();
        } catch (const std::exception&) {
            // Only allocation can fail here; the lines stay in the spool for the next round.
            round = Round::kFailed;
        }
        if (round == Round::kStop || StoppingNow()) break;
        // After a post, the next round starts at once, with no wait.
        if (round == Round::kPosted) continue;
        const bool idle = round == Round::kIdle;
        const auto failureWait = std::exchange(m_failureWait, std::nullopt);
        // A wait the collector asked for is used once and then cleared.
        const auto wait = idle ? kIdleLook : failureWait ? *failureWait : NextBackOff();
        if (!Wait(Clock::now() + wait, idle)) break;
    }
    // Releasing the lock lets another poster on the same folder take over.
    m_postLock.Unlock();
}

Poster::Round Poster::PostRound() {
    // Another holder of the lock means this poster only looks again later.
    if (!m_postLock.TryLock()) return Round::kIdle;
    const auto span = m_spool.ReadUnacknowledged(m_batchLines, m_options.batchBytes);
    if (!span) return Round::kFailed;
    // A change of the kept point after the first read drops all remembered contexts, and they are
    // read again from the acknowledged context lines.
    if (m_spoolKept != span->kept) {
        // The oldest lines were removed, and with them the contexts of runs that have nothing left
        // to post; what is still named was carried and is read again.
        if (m_spoolKept) m_contexts.clear();
        m_contextsLoaded = m_contextsLoaded && !m_spoolKept;
        m_spoolKept = span->kept;
    }
    if (!m_contextsLoaded) LoadAcknowledgedContexts();
    if (span->lines.empty()) {
        m_progress.notify_all();
        return Round::kIdle;
    }
    std::vector<Json::Value> values;
    std::vector<BatchItem> items;
    ParseBatch(*span, values, items);
    const bool postable = std::any_of(items.begin(), items.end(), [](const BatchItem& item) {
        return item.kind == SpoolLineKind::kEvent || item.kind == SpoolLineKind::kDrop;
    });
    // A batch of only context or unreadable lines is acknowledged without posting.
    if (!postable) {
        m_spool.Acknowledge(span->ends.back(), span->kept);
        return Round::kPosted;
    }

    auto timeout = m_options.requestTimeout;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            // While stopping, the request may use only the time left before the deadline; none
            // left ends the loop.
            timeout = std::min(
                timeout, std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()));
        }
    }
    if (timeout.count() <= 0) return Round::kStop;
    std::string reply;
    // May cut `items`, so every index below refers to the shortened batch.
    const std::string body = EncodeWithinBound(items);
    const auto answer = m_collector.Post(body, m_encoder->ContentType(), timeout, m_abortAt, reply);

    if (answer.result == CollectorClient::Result::kRejected ||
        answer.result == CollectorClient::Result::kTooLarge) {
        if (items.size() > 1) {
            // Example: a refused batch of 300 items makes the next batch at most 150 lines.
            m_batchLines = std::max<std::size_t>(1, items.size() / 2);
        } else {
            PassOverRefused(items.front(), span->ends.front(), span->kept);
        }
        return Round::kPosted;
    }
    if (answer.result != CollectorClient::Result::kAccepted) return Failed(answer, false);
    uint64_t refused = 0;
    const auto acknowledged = m_encoder->Acknowledged(reply, items.size(), refused);
    // An accepted post whose reply gives no usable count is retried only after the longest
    // interval.
    if (!acknowledged) return Failed(answer, true);
    if (*acknowledged == 0) return Failed(answer, false);
    Succeeded(m_collector.LastBodyBytes());
    items.resize(*acknowledged);
    uint64_t events = 0;
    for (const BatchItem& item : items) events += item.kind == SpoolLineKind::kEvent ? 1 : 0;
    // No more events are counted refused than the acknowledged items hold.
    refused = std::min(events, refused);
    RecordRefused(refused);
    // Counted before the cursor moves, so a waiter that sees the cursor also sees the counts. Events
    // removed to make room while they were posted were counted lost then, and are not counted twice.
    m_spool.Acknowledge(span->ends[*acknowledged - 1], span->kept, [&](uint64_t removedBefore) {
        uint64_t posted = 0;
        for (std::size_t k = 0; k < items.size(); ++k)
            posted += items[k].kind == SpoolLineKind::kEvent && span->ends[k] > removedBefore ? 1 : 0;
        m_posted += posted - std::min(posted, refused);
    });
    ForgetContextsBefore(items);
    m_progress.notify_all();
    return Round::kPosted;
}

std::string Poster::EncodeWithinBound(std::vector<BatchItem>& items) {
    std::string body = m_encoder->Encode(items);
    // Encoded lines are larger than spooled ones (OTLP the more so); cut in proportion until it fits.
    while (body.size() > m_options.batchBytes && items.size() > 1) {
        const std::size_t keep =
            std::clamp<std::size_t>(items.size() * m_options.batchBytes / body.size(), 1, items.size() - 1);
        items.resize(keep);
        body = m_encoder->Encode(items);
    }
    return body;
}

Poster::Round Poster::Failed(const CollectorClient::Answer& answer, bool acknowledgementMissing) {
    ++m_failures;
    using Result = CollectorClient::Result;
    std::string failure;
    // Status 0 means no HTTP answer came at all.
    if (answer.status == 0) {
        failure = "no answer";
    } else if (acknowledgementMissing) {
        failure = "HTTP " + std::to_string(answer.status) + " without an acknowledgement";
    } else {
        failure = "HTTP " + std::to_string(answer.status);
    }
    // The message is shown only when the kind of failure changes, not on every retry.
    if (failure != m_failureShown) {
        os::DebugOutput("[tavrin2] posting to " + m_collector.Address() + " failed (" + failure +
                        "); the events stay spooled and are posted again");
        m_failureShown = std::move(failure);
    }
    // A retryable answer or an accepted post that acknowledged nothing honours Retry-After up to
    // the longest interval, and otherwise leaves the exponential back-off to choose.
    if (answer.result == Result::kRetry || (answer.result == Result::kAccepted && !acknowledgementMissing)) {
        if (answer.retryAfter) m_failureWait = std::min(*answer.retryAfter, m_options.retryLongest);
    } else {
        // Not a passing state of the collector: the retry at the longest interval is only in case
        // someone mends it.
        m_failureWait = Jittered(m_options.retryLongest);
    }
    return Round::kFailed;
}

void Poster::Succeeded(std::size_t bodyBytes) {
    if (!m_failureShown.empty()) {
        os::DebugOutput("[tavrin2] posting to " + m_collector.Address() + " works again");
        m_failureShown.clear();
    }
    m_failures = 0;
    // Grows by an eighth, at least one line: 200 becomes 225 and 4 becomes 5, up to 500.
    m_batchLines = std::min(kBatchLines, m_batchLines + std::max<std::size_t>(1, m_batchLines / 8));
    m_postedBytes += bodyBytes;
}

void Poster::RecordRefused(uint64_t refused) {
    if (refused == 0) return;
    m_rejected += refused;
    os::DebugOutput("[tavrin2] the collector refused " + std::to_string(refused) + " events");
    std::string record;
    // The refusal is spooled as a drop record, so the collector later receives a count of it.
    m_format.AppendDrop(record, refused, "rejected by the collector");
    m_spool.Append(record, m_options.spoolCap);
}

void Poster::LoadAcknowledgedContexts() {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const std::string& line : m_spool.AcknowledgedContextLines()) {
        Json::Value value;
        std::string errors;
        const SpoolLineHead head = ReadSpoolLineHead(line);
        if (head.kind != SpoolLineKind::kContext) continue;
        // Context lines are parsed only when the encoder needs values; unparseable ones are
        // skipped.
        if (m_encoder->NeedsValues() &&
            !reader->parse(line.data(), line.data() + line.size(), &value, &errors))
            continue;
        RememberContext(line, head, &value);
    }
    m_contextsLoaded = true;
}

void Poster::ParseBatch(const SpoolFile::Span& span, std::vector<Json::Value>& values,
                        std::vector<BatchItem>& items) {
    const bool parse = m_encoder->NeedsValues();
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Sized before any item points into it, so the vector never reallocates under those pointers.
    values.resize(parse ? span.lines.size() : 0);
    items.resize(span.lines.size());
    // Contexts first: an event's context may come in the same batch, and the map must not move
    // while items point into it.
    for (std::size_t k = 0; k < span.lines.size(); ++k) {
        const std::string& line = span.lines[k];
        items[k].line = &line;
        const SpoolLineHead head = ReadSpoolLineHead(line);
        std::string errors;
        // Unreadable lines, and lines that are not JSON objects when values are needed, are
        // skipped, and their items keep their default fields.
        if (head.kind == SpoolLineKind::kOther ||
            (parse && (!reader->parse(line.data(), line.data() + line.size(), &values[k], &errors) ||
                       !values[k].isObject()))) {
            continue;
        }
        items[k].kind = head.kind;
        items[k].instance = head.instance;
        items[k].contextNumber = head.context;
        if (parse) items[k].value = &values[k];
        if (head.kind == SpoolLineKind::kContext) RememberContext(line, head, parse ? &values[k] : nullptr);
    }
    for (BatchItem& item : items) {
        if (item.kind != SpoolLineKind::kEvent) continue;
        const auto found = m_contexts.find({std::string(item.instance), item.contextNumber});
        if (found == m_contexts.end()) continue;
        item.contextLine = &found->second.line;
        item.context = &found->second.value;
    }
}

void Poster::RememberContext(const std::string& line, const SpoolLineHead& head, const Json::Value* value) {
    // A later line for the same run and context number replaces the earlier one.
    m_contexts[{std::string(head.instance), head.context}] = Context{line, value ? *value : Json::Value()};
}

void Poster::ForgetContextsBefore(const std::vector<BatchItem>& acknowledged) {
    // Lines after an acknowledged context line name that context or a later one of its run.
    for (const BatchItem& item : acknowledged) {
        if (item.kind != SpoolLineKind::kContext) continue;
        const std::string instance(item.instance);
        // Removes that run's contexts numbered below the acknowledged one: acknowledging context 5
        // drops 0 to 4 and keeps 5.
        m_contexts.erase(m_contexts.lower_bound({instance, 0}),
                         m_contexts.lower_bound({instance, item.contextNumber}));
    }
}

void Poster::PassOverRefused(const BatchItem& item, uint64_t end, uint64_t readKept) {
    // After a pass-over, the next batch starts at the full size again.
    m_batchLines = kBatchLines;
    if (item.kind == SpoolLineKind::kEvent) {
        // Recorded before the cursor passes the event, so a waiter that sees it passed finds the record.
        ++m_rejected;
        os::DebugOutput("[tavrin2] the collector refused an event for good; it is passed over");
        std::string record;
        m_format.AppendDrop(record, 1, "rejected by the collector");
        m_spool.Append(record, m_options.spoolCap);
    }
    // Moves the cursor past the single refused line, so it is never posted again.
    m_spool.Acknowledge(end, readKept);
}

}  // namespace tavrin2
