/*
 * Takes telemetry batches in two wire forms, checks them, and keeps each event and drop record
 * once. ReceiveLines reads newline-delimited lines in order and stores context lines in
 * m_contexts, so later event lines borrow their user id and attributes. ReceiveOtlp first checks
 * the whole OTLP JSON tree through CheckOtlp, CheckLogRecord, CheckKeyValues and CheckAnyValue,
 * then flattens attribute lists into plain objects of texts. Both paths end in KeepLocked or
 * KeepDropLocked, called with m_mutex held, which skip duplicates, append new events to
 * events.jsonl and share attribute sets across events by index. Snapshot joins those sets back
 * into each event.
 */
#include "DevEventIntake.h"

#include <json/reader.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "json_text/JsonText.h"

namespace {

// failIfExtra rejects any text after the one JSON value, so a line holding two objects is refused;
// the parser's error text is discarded and only success counts.
std::optional<Json::Value> Parse(const char* begin, const char* end) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(begin, end, &value, &errors)) return std::nullopt;
    return value;
}

// The one 400 answer for every client fault, with the reason carried as {"error": why}.
DevEventIntake::Answer Refuse(const std::string& why) {
    Json::Value error;
    error["error"] = why;
    return {400, CompactJson(error)};
}

// A decimal without sign that fits 64 bits; anything else is a client's fault, not the server's.
std::optional<uint64_t> Decimal(const std::string& text) {
    // from_chars for an unsigned type accepts no sign or spaces, and the whole text must be
    // consumed: "42" gives 42, while "-1", " 42", "4x" and "18446744073709551616" (out of range)
    // give nothing.
    uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// An OTLP unsigned 64-bit integer: a decimal string, as the protobuf JSON mapping writes it, or a
// number.
std::optional<uint64_t> OtlpUnsigned(const Json::Value& value) {
    // Numbers are taken only when they fit uint64, so a negative number or a non-number gives
    // nothing.
    if (value.isUInt64()) return value.asUInt64();
    if (value.isString()) return Decimal(value.asString());
    return std::nullopt;
}

// An OTLP signed 64-bit integer (an attribute's intValue).
bool IsOtlpInteger(const Json::Value& value) {
    // A number that fits only uint64, such as 2^63, is refused and one that fits int64 passes; a
    // string must be a whole signed decimal, so "-5" passes and "5.0" does not.
    if (value.isInt64() || value.isUInt64()) return value.isInt64();
    if (!value.isString()) return false;
    int64_t parsed = 0;
    const std::string& text = value.asString();
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The text of an AnyValue as the intake keeps it: strings as they are, other kinds as JSON, an
// empty value as "".
std::string ValueText(const Json::Value& value) {
    // Relies on the single-member shape that CheckAnyValue enforces: {"intValue":"7"} gives "7",
    // while {"intValue":7} and {"boolValue":true} give the compact JSON "7" and "true".
    if (!value.isObject() || value.empty()) return std::string();
    const Json::Value& member = value[value.getMemberNames().front()];
    return member.isString() ? member.asString() : CompactJson(member);
}

// Declared ahead because a kvlistValue check recurses back into key-value lists.
bool CheckKeyValues(const Json::Value& list, const std::string& where, std::string& fault);

// An AnyValue holds at most one of the typed members; an empty one (or none at all) is allowed.
bool CheckAnyValue(const Json::Value& value, const std::string& where, std::string& fault) {
    if (value.isNull() || (value.isObject() && value.empty())) return true;
    if (!value.isObject() || value.size() != 1) {
        fault = where + " must be an object with one typed value";
        return false;
    }
    const std::string kind = value.getMemberNames().front();
    const Json::Value& member = value[kind];
    bool ok = false;
    // An unknown kind matches none of these tests and leaves ok false.
    if (kind == "stringValue" || kind == "bytesValue") ok = member.isString();
    if (kind == "boolValue") ok = member.isBool();
    if (kind == "intValue") ok = IsOtlpInteger(member);
    if (kind == "doubleValue") ok = member.isNumeric();
    if (kind == "arrayValue") {
        ok = member.isObject() && (member["values"].isNull() || member["values"].isArray());
        // Because of ok &&, recursion stops at the first bad item, so fault names that item.
        for (const auto& item : member["values"]) ok = ok && CheckAnyValue(item, where + ".values[]", fault);
    }
    if (kind == "kvlistValue")
        ok = member.isObject() && CheckKeyValues(member["values"], where + ".values", fault);
    // Fills fault only when a nested check left it empty, so the innermost and most precise
    // message is the one reported.
    if (!ok && fault.empty()) fault = where + "." + kind + " has the wrong type or is not an OTLP value";
    return ok;
}

bool CheckKeyValues(const Json::Value& list, const std::string& where, std::string& fault) {
    if (list.isNull()) return true;
    if (!list.isArray()) {
        fault = where + " must be an array";
        return false;
    }
    for (const auto& entry : list) {
        if (!entry.isObject() || !entry["key"].isString()) {
            fault = where + "[] needs a string \"key\"";
            return false;
        }
        // The path grows with the key, e.g. "logRecords[].attributes[user].value", so a fault
        // points at the exact entry.
        if (!CheckAnyValue(entry["value"], where + "[" + entry["key"].asString() + "].value", fault))
            return false;
    }
    return true;
}

// The value of attribute `key`, or null.
const Json::Value& Attribute(const Json::Value& list, const std::string& key) {
    // Returns the first entry with that key. The reference points into `list` or at the shared
    // null value, so it stays valid as long as `list` does.
    for (const auto& entry : list) {
        if (entry["key"].asString() == key) return entry["value"];
    }
    return Json::Value::nullSingleton();
}

// The library's own counters must be numbers the intake can keep.
bool CheckCounter(const Json::Value& attributes, const std::string& key, std::string& fault) {
    const Json::Value& value = Attribute(attributes, key);
    // An absent counter passes. A present one goes through ValueText, so {"intValue":"5"} and
    // {"stringValue":"5"} pass while {"doubleValue":1.5} fails.
    if (value.isNull() || Decimal(ValueText(value))) return true;
    fault = "logRecords[].attributes[" + key + "] must be a number from 0 to 2^64-1";
    return false;
}

bool CheckLogRecord(const Json::Value& record, std::string& fault) {
    const std::string where = "logRecords[]";
    if (!record.isObject()) {
        fault = where + " must be an object";
        return false;
    }
    for (const char* time : {"timeUnixNano", "observedTimeUnixNano"}) {
        // Either time may be absent, but when present it must be an unsigned 64-bit decimal string
        // or number.
        if (!record[time].isNull() && !OtlpUnsigned(record[time])) {
            fault = where + "." + time + " must be a decimal string from 0 to 2^64-1";
            return false;
        }
    }
    const Json::Value& severity = record["severityNumber"];
    if (!severity.isNull() && (!severity.isInt() || severity.asInt() < 0 || severity.asInt() > 24)) {
        fault = where + ".severityNumber must be an integer from 0 to 24";
        return false;
    }
    if (!record["eventName"].isNull() && !record["eventName"].isString()) {
        fault = where + ".eventName must be a string";
        return false;
    }
    if (!record["severityText"].isNull() && !record["severityText"].isString()) {
        fault = where + ".severityText must be a string";
        return false;
    }
    // The order decides which fault is reported: body first, then the attribute list's structure,
    // then the two counters, which look up entries by key in that list.
    return CheckAnyValue(record["body"], where + ".body", fault) &&
           CheckKeyValues(record["attributes"], where + ".attributes", fault) &&
           CheckCounter(record["attributes"], "tavrin2.seq", fault) &&
           CheckCounter(record["attributes"], "tavrin2.dropped", fault);
}

bool CheckOtlp(const Json::Value& root, std::string& fault) {
    if (!root.isObject() || !root["resourceLogs"].isArray()) {
        fault = "the body must be an object with a \"resourceLogs\" array";
        return false;
    }
    for (const auto& resourceLogs : root["resourceLogs"]) {
        if (!resourceLogs.isObject() || !resourceLogs["resource"].isObject() ||
            !CheckKeyValues(resourceLogs["resource"]["attributes"], "resource.attributes", fault)) {
            // Keeps a fault already set by the attribute check; only a missing or non-object
            // resource gets this generic message.
            if (fault.empty()) fault = "resourceLogs[] needs a \"resource\" object";
            return false;
        }
        if (!resourceLogs["scopeLogs"].isArray()) {
            fault = "resourceLogs[].scopeLogs must be an array";
            return false;
        }
        for (const auto& scopeLogs : resourceLogs["scopeLogs"]) {
            if (!scopeLogs.isObject() || !scopeLogs["logRecords"].isArray() ||
                (!scopeLogs["scope"].isNull() && !scopeLogs["scope"].isObject())) {
                fault = "scopeLogs[] needs a \"logRecords\" array (and \"scope\", when given, an object)";
                return false;
            }
            for (const auto& record : scopeLogs["logRecords"]) {
                if (!CheckLogRecord(record, fault)) return false;
            }
        }
    }
    return true;
}

// The key-value list as an object of the values' texts, with `prefix` taken off the keys that
// have it.
Json::Value Flatten(const Json::Value& list, std::string_view prefix = {}) {
    // When keys collide after the prefix is taken off, such as "kestrel.x" and "x", the later
    // entry's value wins.
    Json::Value object(Json::objectValue);
    for (const auto& entry : list) {
        std::string key = entry["key"].asString();
        if (!prefix.empty() && key.starts_with(prefix)) key.erase(0, prefix.size());
        object[key] = ValueText(entry["value"]);
    }
    return object;
}

// The record's time in milliseconds: when it happened, else when it was observed, else 0.
uint64_t RecordMillis(const Json::Value& record) {
    for (const char* time : {"timeUnixNano", "observedTimeUnixNano"}) {
        const auto nanos = OtlpUnsigned(record[time]);
        // A zero time counts as missing, and integer division truncates, so 2500999999 ns becomes
        // 2500 ms.
        if (nanos && *nanos != 0) return *nanos / 1000000;
    }
    return 0;
}

}  // namespace

DevEventIntake::DevEventIntake(std::filesystem::path dataDir) : m_dataDir(std::move(dataDir)) {}

void DevEventIntake::KeepLocked(Json::Value event, const std::string& userId, const Json::Value& attributes) {
    // (instance, seq) identifies an event; a repeat only bumps m_repeats and is neither stored nor
    // written to the file.
    const std::pair<std::string, uint64_t> key{event["instance"].asString(), event["seq"].asUInt64()};
    if (!m_seen.insert(key).second) {
        ++m_repeats;
        return;
    }
    // Only the most recent set is compared, so consecutive events from one context share an index,
    // while alternating users each add a new set.
    if (m_attributeSets.empty() || m_attributeSets.back().first != userId ||
        m_attributeSets.back().second != attributes) {
        m_attributeSets.emplace_back(userId, attributes);
    }
    if (!m_dataDir.empty()) {
        const auto file = m_dataDir / "events.jsonl";
        // Checked before the append creates the file, so permissions are narrowed only on a file
        // that this call made.
        const bool created = !std::filesystem::exists(file);
        Json::Value whole = event;
        whole["userId"] = userId;
        whole["attributes"] = attributes;
        // The temporary stream opens, appends one line and closes within this statement; a failed
        // write is not reported.
        std::ofstream(file, std::ios::app | std::ios::binary) << CompactJson(whole) << '\n';
        std::error_code ignored;
        if (created) {
            std::filesystem::permissions(
                file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
        }
    }
    // The last set is either the one just added or the equal one it matched.
    m_events.push_back(Kept{std::move(event), m_attributeSets.size() - 1});
}

void DevEventIntake::KeepDropLocked(const std::string& instance, uint64_t time, uint64_t dropped,
                                    const std::string& reason) {
    // A drop record has no number of its own; a resent one is the same record at the same moment.
    if (!m_dropsSeen
             .insert(instance + '\n' + std::to_string(time) + '\n' + std::to_string(dropped) + '\n' + reason)
             .second) {
        ++m_repeats;
        return;
    }
    // The time is only part of the duplicate key; the stored record holds the instance, count and
    // reason.
    Json::Value drop;
    drop["instance"] = instance;
    drop["dropped"] = static_cast<Json::UInt64>(dropped);
    drop["reason"] = reason;
    m_drops.append(drop);
}

DevEventIntake::Answer DevEventIntake::ReceiveLines(const std::string& body) {
    // The lock is held for the whole batch, so a context line earlier in this body is visible to
    // the event lines after it.
    std::lock_guard lock(m_mutex);
    uint64_t accepted = 0;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t end = body.find('\n', start);
        // A line without its end was cut short on the way.
        if (end == std::string::npos) break;
        const auto line = Parse(body.data() + start, body.data() + end);
        // Processing stops at the first line that fails, and the lines after it are not read even
        // when they are well formed. Every line needs a string instance.
        if (!line || !line->isObject() || !(*line)["instance"].isString()) break;
        const std::string instance = (*line)["instance"].asString();
        const Json::Value& context = (*line)["context"];
        // A line with an unsigned seq is an event. It must name, by context number, a context line
        // already stored for the same instance, and it must carry a fields object and an event
        // string.
        if ((*line)["seq"].isUInt64()) {
            if (!context.isUInt64()) break;
            const auto found = m_contexts.find({instance, context.asUInt64()});
            if (found == m_contexts.end() || !(*line)["fields"].isObject() || !(*line)["event"].isString())
                break;
            // The whole line is kept, context number included, and tagged with its wire form.
            Json::Value event = *line;
            event["format"] = "ndjson";
            KeepLocked(std::move(event), found->second.userId, found->second.attributes);
        } else if ((*line)["dropped"].isUInt64()) {
            // A drop line with no time gets 0, and one with no reason gets an empty string; both
            // values are part of the duplicate key.
            const Json::Value& time = (*line)["time"];
            KeepDropLocked(instance, time.isUInt64() ? time.asUInt64() : 0, (*line)["dropped"].asUInt64(),
                           (*line)["reason"].isString() ? (*line)["reason"].asString() : std::string());
        } else if (context.isUInt64() && (*line)["attributes"].isObject()) {
            // A context line stores its user id (empty when absent) and attributes under
            // (instance, context). A later line with the same number replaces them for the events
            // that follow it.
            m_contexts[{instance, context.asUInt64()}] =
                Context{(*line)["userId"].isString() ? (*line)["userId"].asString() : std::string(),
                        (*line)["attributes"]};
        } else {
            break;
        }
        // Repeats are counted here too, since KeepLocked and KeepDropLocked skip them silently, so
        // a resent line is acknowledged.
        ++accepted;
        start = end + 1;
    }
    // Answers 400 only when nothing was accepted. Two good lines followed by a bad one answer
    // {"accepted":2}, and an empty body answers {"accepted":0}.
    if (accepted == 0 && !body.empty()) return Refuse("the first line is not a well-formed spool line");
    Json::Value answer;
    answer["accepted"] = static_cast<Json::UInt64>(accepted);
    return {200, CompactJson(answer)};
}

DevEventIntake::Answer DevEventIntake::ReceiveOtlp(const std::string& body) {
    // Parsing and checking happen before the lock, so a refused body changes nothing and a body
    // that passes is taken whole.
    const auto root = Parse(body.data(), body.data() + body.size());
    std::string fault;
    if (!root) return Refuse("the body is not JSON");
    if (!CheckOtlp(*root, fault)) return Refuse(fault);
    std::lock_guard lock(m_mutex);
    for (const auto& resourceLogs : (*root)["resourceLogs"]) {
        const Json::Value resource = Flatten(resourceLogs["resource"]["attributes"]);
        // A resource without service.instance.id gives an empty instance.
        const std::string instance = resource["service.instance.id"].asString();
        for (const auto& scopeLogs : resourceLogs["scopeLogs"]) {
            for (const auto& record : scopeLogs["logRecords"]) {
                // Fields carry the application's prefix on the wire; kept without it, as the
                // newline-delimited form has them.
                Json::Value fields = Flatten(record["attributes"], "kestrel.");
                // A record that carries the drop counter becomes a drop record, not an event.
                if (fields.isMember("tavrin2.dropped")) {
                    KeepDropLocked(instance, RecordMillis(record),
                                   *Decimal(fields["tavrin2.dropped"].asString()),
                                   fields["tavrin2.drop.reason"].asString());
                    continue;
                }
                Json::Value event;
                event["format"] = "otlp";
                event["app"] = resource["service.name"];
                event["instance"] = instance;
                // A missing seq becomes 0.
                event["seq"] =
                    static_cast<Json::UInt64>(Decimal(fields["tavrin2.seq"].asString()).value_or(0));
                const Json::Value& eventName = record["eventName"];
                // An empty eventName counts as absent, so the body's text names the event.
                event["event"] = eventName.isString() && !eventName.asString().empty()
                                     ? eventName.asString()
                                     : ValueText(record["body"]);
                // Copied as it is, so an absent severity stays null.
                event["severityNumber"] = record["severityNumber"];
                event["time"] = static_cast<Json::UInt64>(RecordMillis(record));
                // Both keys are left out of fields; the sequence number already lives in "seq".
                fields.removeMember("tavrin2.seq");
                fields.removeMember("event.name");
                event["fields"] = fields;
                // The whole flattened resource, including the service name and instance id,
                // becomes the event's attribute set, and user.id (empty when absent) becomes its
                // user id.
                KeepLocked(std::move(event), resource["user.id"].asString(), resource);
            }
        }
    }
    return {200, "{}"};
}

Json::Value DevEventIntake::Snapshot() const {
    std::lock_guard lock(m_mutex);
    Json::Value snapshot;
    Json::Value& events = snapshot["events"] = Json::Value(Json::arrayValue);
    for (const Kept& kept : m_events) {
        // Each copied event gets its user id and attributes joined back from the shared set by
        // index.
        Json::Value& event = events.append(kept.event);
        event["userId"] = m_attributeSets[kept.attributes].first;
        event["attributes"] = m_attributeSets[kept.attributes].second;
    }
    snapshot["drops"] = m_drops;
    // Repeated events and repeated drop records are counted together.
    snapshot["repeats"] = static_cast<Json::UInt64>(m_repeats);
    return snapshot;
}

std::size_t DevEventIntake::EventCount() const {
    std::lock_guard lock(m_mutex);
    return m_events.size();
}
