#include "DevEventIntake.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace {

std::optional<Json::Value> Parse(const char* begin, const char* end) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(begin, end, &value, &errors)) return std::nullopt;
    return value;
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

DevEventIntake::Answer Refuse(const std::string& why) {
    Json::Value error;
    error["error"] = why;
    return {400, Compact(error)};
}

bool IsDecimal(const std::string& text) {
    return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
}

// An OTLP 64-bit integer: a decimal string, as the protobuf JSON mapping writes it, or a number.
bool IsOtlpInteger(const Json::Value& value) {
    return value.isIntegral() || (value.isString() && IsDecimal(value.asString()));
}

uint64_t OtlpInteger(const Json::Value& value) {
    return value.isString() ? std::stoull(value.asString()) : value.asUInt64();
}

bool CheckKeyValues(const Json::Value& list, const std::string& where, std::string& fault);

// An AnyValue holds exactly one of the typed members.
bool CheckAnyValue(const Json::Value& value, const std::string& where, std::string& fault) {
    if (!value.isObject() || value.size() != 1) {
        fault = where + " must be an object with one typed value";
        return false;
    }
    const std::string kind = value.getMemberNames().front();
    const Json::Value& member = value[kind];
    bool ok = false;
    if (kind == "stringValue" || kind == "bytesValue") ok = member.isString();
    if (kind == "boolValue") ok = member.isBool();
    if (kind == "intValue") ok = IsOtlpInteger(member);
    if (kind == "doubleValue") ok = member.isNumeric();
    if (kind == "arrayValue") {
        ok = member.isObject() && (member["values"].isNull() || member["values"].isArray());
        for (const auto& item : member["values"]) ok = ok && CheckAnyValue(item, where + ".values[]", fault);
    }
    if (kind == "kvlistValue")
        ok = member.isObject() && CheckKeyValues(member["values"], where + ".values", fault);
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
        if (!CheckAnyValue(entry["value"], where + "[" + entry["key"].asString() + "].value", fault))
            return false;
    }
    return true;
}

bool CheckLogRecord(const Json::Value& record, std::string& fault) {
    const std::string where = "logRecords[]";
    if (!record.isObject()) {
        fault = where + " must be an object";
        return false;
    }
    if (!IsOtlpInteger(record["timeUnixNano"])) {
        fault = where + ".timeUnixNano must be a decimal string";
        return false;
    }
    const Json::Value& severity = record["severityNumber"];
    if (!severity.isInt() || severity.asInt() < 1 || severity.asInt() > 24) {
        fault = where + ".severityNumber must be an integer from 1 to 24";
        return false;
    }
    if (!record["severityText"].isNull() && !record["severityText"].isString()) {
        fault = where + ".severityText must be a string";
        return false;
    }
    return CheckAnyValue(record["body"], where + ".body", fault) &&
           CheckKeyValues(record["attributes"], where + ".attributes", fault);
}

bool CheckOtlp(const Json::Value& root, std::string& fault) {
    if (!root.isObject() || !root["resourceLogs"].isArray()) {
        fault = "the body must be an object with a \"resourceLogs\" array";
        return false;
    }
    for (const auto& resourceLogs : root["resourceLogs"]) {
        if (!resourceLogs.isObject() || !resourceLogs["resource"].isObject() ||
            !CheckKeyValues(resourceLogs["resource"]["attributes"], "resource.attributes", fault)) {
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

// The key-value list as an object of the values' texts.
Json::Value Flatten(const Json::Value& list) {
    Json::Value object(Json::objectValue);
    for (const auto& entry : list) {
        const Json::Value& value = entry["value"];
        const std::string kind = value.getMemberNames().front();
        object[entry["key"].asString()] =
            value[kind].isString() ? value[kind] : Json::Value(Compact(value[kind]));
    }
    return object;
}

}  // namespace

DevEventIntake::DevEventIntake(std::filesystem::path dataDir) : m_dataDir(std::move(dataDir)) {}

void DevEventIntake::KeepLocked(Json::Value event, const std::string& userId, const Json::Value& attributes) {
    const std::pair<std::string, uint64_t> key{event["instance"].asString(), event["seq"].asUInt64()};
    if (!m_seen.insert(key).second) {
        ++m_repeats;
        return;
    }
    if (m_attributeSets.empty() || m_attributeSets.back().first != userId ||
        m_attributeSets.back().second != attributes) {
        m_attributeSets.emplace_back(userId, attributes);
    }
    if (!m_dataDir.empty()) {
        const auto file = m_dataDir / "events.jsonl";
        const bool created = !std::filesystem::exists(file);
        Json::Value whole = event;
        whole["userId"] = userId;
        whole["attributes"] = attributes;
        std::ofstream(file, std::ios::app | std::ios::binary) << Compact(whole) << '\n';
        std::error_code ignored;
        if (created) {
            std::filesystem::permissions(
                file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
        }
    }
    m_events.push_back(Kept{std::move(event), m_attributeSets.size() - 1});
}

DevEventIntake::Answer DevEventIntake::ReceiveLines(const std::string& body) {
    std::lock_guard lock(m_mutex);
    uint64_t accepted = 0;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t end = body.find('\n', start);
        // A line without its end was cut short on the way.
        if (end == std::string::npos) break;
        const auto line = Parse(body.data() + start, body.data() + end);
        if (!line || !line->isObject() || !(*line)["instance"].isString()) break;
        const std::string instance = (*line)["instance"].asString();
        if ((*line)["seq"].isUInt64()) {
            const auto context = m_contexts.find({instance, (*line)["context"].asUInt64()});
            if (context == m_contexts.end() || !(*line)["fields"].isObject() || !(*line)["event"].isString())
                break;
            Json::Value event = *line;
            event["format"] = "ndjson";
            KeepLocked(std::move(event), context->second.userId, context->second.attributes);
        } else if ((*line)["dropped"].isUInt64()) {
            Json::Value drop;
            drop["instance"] = instance;
            drop["dropped"] = (*line)["dropped"];
            drop["reason"] = (*line)["reason"];
            m_drops.append(drop);
        } else if ((*line)["context"].isUInt64() && (*line)["attributes"].isObject()) {
            m_contexts[{instance, (*line)["context"].asUInt64()}] =
                Context{(*line)["userId"].asString(), (*line)["attributes"]};
        } else {
            break;
        }
        ++accepted;
        start = end + 1;
    }
    if (accepted == 0 && !body.empty()) return Refuse("the first line is not a well-formed spool line");
    Json::Value answer;
    answer["accepted"] = static_cast<Json::UInt64>(accepted);
    return {200, Compact(answer)};
}

DevEventIntake::Answer DevEventIntake::ReceiveOtlp(const std::string& body) {
    const auto root = Parse(body.data(), body.data() + body.size());
    std::string fault;
    if (!root) return Refuse("the body is not JSON");
    if (!CheckOtlp(*root, fault)) return Refuse(fault);
    std::lock_guard lock(m_mutex);
    for (const auto& resourceLogs : (*root)["resourceLogs"]) {
        const Json::Value resource = Flatten(resourceLogs["resource"]["attributes"]);
        for (const auto& scopeLogs : resourceLogs["scopeLogs"]) {
            for (const auto& record : scopeLogs["logRecords"]) {
                Json::Value fields = Flatten(record["attributes"]);
                const std::string instance = resource["service.instance.id"].asString();
                if (fields.isMember("tavrin2.dropped")) {
                    Json::Value drop;
                    drop["instance"] = instance;
                    drop["dropped"] =
                        static_cast<Json::UInt64>(std::stoull(fields["tavrin2.dropped"].asString()));
                    drop["reason"] = fields["tavrin2.drop.reason"];
                    m_drops.append(drop);
                    continue;
                }
                Json::Value event;
                event["format"] = "otlp";
                event["app"] = resource["service.name"];
                event["instance"] = instance;
                event["seq"] = static_cast<Json::UInt64>(IsDecimal(fields["tavrin2.seq"].asString())
                                                             ? std::stoull(fields["tavrin2.seq"].asString())
                                                             : 0);
                event["event"] = record["body"]["stringValue"];
                event["severityNumber"] = record["severityNumber"];
                event["time"] = static_cast<Json::UInt64>(OtlpInteger(record["timeUnixNano"]) / 1000000);
                fields.removeMember("tavrin2.seq");
                fields.removeMember("event.name");
                event["fields"] = fields;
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
        Json::Value& event = events.append(kept.event);
        event["userId"] = m_attributeSets[kept.attributes].first;
        event["attributes"] = m_attributeSets[kept.attributes].second;
    }
    snapshot["drops"] = m_drops;
    snapshot["repeats"] = static_cast<Json::UInt64>(m_repeats);
    return snapshot;
}

std::size_t DevEventIntake::EventCount() const {
    std::lock_guard lock(m_mutex);
    return m_events.size();
}
