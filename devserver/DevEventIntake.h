#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The event intake of the reference server: the collector address of the statistics library, in
// its two forms. Every event is kept once, by its run ("instance") and number ("seq"), in arrival
// order, with the attributes and user id of its moment; drop records are kept once likewise (by
// run, time, count and reason); repeats are counted and acknowledged again, so a client that
// resends after a lost answer loses and doubles nothing. Numbers it cannot keep (not a number,
// negative, beyond 64 bits) are the client's fault: 400, never a server error. When a data folder
// is given, each new event is appended to "events.jsonl" there (mode 0600).
//
// Every member function may be called from any thread; one mutex guards the state.
class DevEventIntake {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };

    explicit DevEventIntake(std::filesystem::path dataDir);
    DevEventIntake(const DevEventIntake&) = delete;
    DevEventIntake& operator=(const DevEventIntake&) = delete;

    // Newline-delimited spool lines (context lines, events, drop records). Answers 200
    // {"accepted":K} for the K whole, well-formed lines before the first that is not (an event must
    // follow the context line it names, in this batch or an earlier one); 400 when the first line
    // is bad.
    Answer ReceiveLines(const std::string& body);
    // OTLP/HTTP JSON logs (the body already inflated). The structure is checked against the OTLP
    // field names and types first; what OTLP leaves optional (times, severity, an empty value) may
    // be missing. 400 {"error": "..."} names the first fault, 200 {} takes the whole batch. The
    // event name is the record's "eventName", else its body; fields lose the "kestrel." prefix.
    Answer ReceiveOtlp(const std::string& body);

    // {"events": [...], "drops": [...], "repeats": N}: each event {"format", "app", "instance",
    // "seq", "event", "level" or "severityNumber", "time", "fields", "userId", "attributes"}, each
    // drop record {"instance", "dropped", "reason"}.
    Json::Value Snapshot() const;
    // Events kept so far (cheap, for waiting on a delivery).
    std::size_t EventCount() const;

private:
    struct Context {
        std::string userId;
        Json::Value attributes;
    };
    // An event as kept: its own members, and its attributes and user id by the index of their set,
    // since many events share one.
    struct Kept {
        Json::Value event;
        std::size_t attributes;
    };

    // Keeps the event unless its run and number were seen; under the mutex.
    void KeepLocked(Json::Value event, const std::string& userId, const Json::Value& attributes);
    // Keeps the drop record unless the same one was seen; under the mutex.
    void KeepDropLocked(const std::string& instance, uint64_t time, uint64_t dropped,
                        const std::string& reason);

    const std::filesystem::path m_dataDir;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, uint64_t>, Context> m_contexts;
    std::set<std::pair<std::string, uint64_t>> m_seen;
    std::vector<Kept> m_events;
    std::vector<std::pair<std::string, Json::Value>> m_attributeSets;  // user id, attributes
    Json::Value m_drops{Json::arrayValue};
    std::set<std::string> m_dropsSeen;
    uint64_t m_repeats = 0;
};
