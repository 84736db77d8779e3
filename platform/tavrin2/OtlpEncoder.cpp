/*
 * Builds OTLP/HTTP JSON log bodies from parsed spool lines and reads the collector's reply. Encode
 * walks the items in order, skips context and unreadable lines, and opens a new resource entry
 * whenever an item's run, app or context line differs from the one that opened the current entry;
 * AppendResource writes that entry's attributes from the item's parsed context. Event and drop
 * lines each become one log record. Acknowledged accepts any JSON object reply for the whole batch
 * and reports the rejected count it carries.
 */
#include "OtlpEncoder.h"

#include <json/reader.h>

#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "JsonText.h"

namespace tavrin2 {
namespace {

struct Severity {
    int number;
    const char* text;
};

// Our levels on the OpenTelemetry severity scale.
Severity SeverityOf(int level) {
    switch (level) {
        case 0:
            return {21, "FATAL"};
        case 3:
            return {17, "ERROR"};
        case 4:
            return {13, "WARN"};
        case 5:
            return {9, "INFO"};
        // Level 7, which AppendEventRecord passes when an event has no integer level, lands here
        // too.
        default:
            return {5, "DEBUG"};
    }
}

// The semantic conventions' names for the attributes that have one; every other key gets the
// application's prefix, so nothing of ours poses as a convention. Network kinds take the values of
// "network.connection.type".
struct ResourceKey {
    std::string_view name;
    bool networkKind = false;
};

constexpr std::string_view kPrefix = "kestrel.";

ResourceKey ResourceKeyOf(const std::string& key, std::string& prefixed) {
    static const std::map<std::string, ResourceKey, std::less<>> kConventions = {
        {"cpu", {"host.cpu.model.name"}},         {"DeviceModel1", {"device.model.name"}},
        {"tzVer", {"service.version"}},           {"userName", {"user.name"}},
        {"env", {"deployment.environment.name"}}, {"NetworkType1", {"network.connection.type", true}}};
    const auto found = kConventions.find(key);
    if (found != kConventions.end()) return found->second;
    // The returned name views `prefixed`, so it is only good until the next call reuses that
    // buffer; AppendResource uses each name before calling again.
    prefixed.assign(kPrefix);
    prefixed += key;
    return {prefixed};
}

std::string_view ConnectionType(const std::string& kind) {
    if (kind == "Wi-Fi") return "wifi";
    if (kind == "Ethernet") return "wired";
    // Any other kind, the empty string included, is reported as "unknown".
    return "unknown";
}

// Appends one KeyValue; `first` tells whether a comma is due.
void AppendString(std::string& out, bool& first, std::string_view key, std::string_view value) {
    // Every KeyValue but the first is preceded by a comma; the caller resets `first` for each new
    // array.
    if (!first) out.push_back(',');
    first = false;
    out += "{\"key\":";
    AppendJsonString(out, key);
    out += ",\"value\":{\"stringValue\":";
    AppendJsonString(out, value);
    out += "}}";
}

void AppendInt(std::string& out, bool& first, std::string_view key, uint64_t value) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"key\":";
    AppendJsonString(out, key);
    out += ",\"value\":{\"intValue\":\"";
    // The number is written inside quotes.
    out += std::to_string(value);
    out += "\"}}";
}

std::string Text(const Json::Value& value, const char* key) {
    const Json::Value& member = value[key];
    return member.isString() ? member.asString() : std::string();
}

uint64_t Number(const Json::Value& value, const char* key) {
    const Json::Value& member = value[key];
    return member.isUInt64() ? member.asUInt64() : 0;
}

// The record's times: the event's, which is also when the library observed it.
void AppendTimes(std::string& out, const Json::Value& line) {
    // Spool times are milliseconds, so 1700 becomes "1700000000"; a missing or non-unsigned time
    // gives "0". The record object is left open for the caller to finish.
    const std::string nanos = std::to_string(Number(line, "time") * 1000000);
    out += "{\"timeUnixNano\":\"";
    out += nanos;
    out += "\",\"observedTimeUnixNano\":\"";
    out += nanos;
    out += '"';
}

void AppendEventRecord(std::string& out, const Json::Value& event) {
    // An event without an integer level is sent as DEBUG.
    const Severity severity = SeverityOf(event["level"].isInt() ? event["level"].asInt() : 7);
    AppendTimes(out, event);
    out += ",\"severityNumber\":";
    out += std::to_string(severity.number);
    out += ",\"severityText\":\"";
    out += severity.text;
    const std::string name = Text(event, "event");
    out += "\",\"eventName\":";
    AppendJsonString(out, name);
    out += ",\"body\":{\"stringValue\":";
    AppendJsonString(out, name);
    out += "},\"attributes\":[";
    bool first = true;
    const Json::Value& fields = event["fields"];
    std::string key;
    if (fields.isObject()) {
        // Each field key gets the application prefix; a field whose value is not a string is sent
        // as an empty string.
        for (const auto& field : fields.getMemberNames()) {
            const Json::Value& value = fields[field];
            key.assign(kPrefix);
            key += field;
            AppendString(out, first, key, value.isString() ? value.asString() : std::string());
        }
    }
    // The event's number follows its own fields in the same attribute array.
    AppendInt(out, first, "tavrin2.seq", Number(event, "seq"));
    out += "]}";
}

void AppendDropRecord(std::string& out, const Json::Value& drop) {
    AppendTimes(out, drop);
    out +=
        ",\"severityNumber\":13,\"severityText\":\"WARN\",\"body\":{\"stringValue\":\"events dropped\"},"
        "\"attributes\":[";
    bool first = true;
    AppendInt(out, first, "tavrin2.dropped", Number(drop, "dropped"));
    AppendString(out, first, "tavrin2.drop.reason", Text(drop, "reason"));
    out += "]}";
}

// Items of one resource: same run, and for events the same context line.
bool SameResource(const BatchItem& a, const BatchItem& b) {
    if (Text(*a.value, "instance") != Text(*b.value, "instance") ||
        Text(*a.value, "app") != Text(*b.value, "app"))
        return false;
    // Drop records carry no context, so a drop and an event without a context line of the same run
    // and app share a resource.
    const std::string* contextA = a.kind == SpoolLineKind::kEvent ? a.contextLine : nullptr;
    const std::string* contextB = b.kind == SpoolLineKind::kEvent ? b.contextLine : nullptr;
    return contextA == contextB;
}

}  // namespace

OtlpEncoder::OtlpEncoder(std::vector<std::pair<std::string, std::string>> hostAttributes)
    : m_hostAttributes(std::move(hostAttributes)) {}

void OtlpEncoder::AppendResource(std::string& out, const BatchItem& first) const {
    out += "{\"resource\":{\"attributes\":[";
    bool firstAttribute = true;
    // The fixed keys come first, so a caller's attribute never replaces them.
    std::set<std::string, std::less<>> sent;
    const auto append = [&](std::string_view key, std::string_view value) {
        if (sent.emplace(key).second) AppendString(out, firstAttribute, key, value);
    };
    append("service.name", Text(*first.value, "app"));
    append("service.instance.id", Text(*first.value, "instance"));
    for (const auto& [key, value] : m_hostAttributes) append(key, value);
    // A resource opened by a drop record, or by an event whose context was not found, carries only
    // the fixed keys and the host facts.
    if (first.kind == SpoolLineKind::kEvent && first.context != nullptr) {
        const Json::Value& context = *first.context;
        // Before sign-in there is no user, rather than an empty one.
        const std::string userId = Text(context, "userId");
        if (!userId.empty()) append("user.id", userId);
        const Json::Value& attributes = context["attributes"];
        if (attributes.isObject()) {
            // jsoncpp keeps members sorted by name; the order of setting is not needed on the wire.
            std::string prefixed;
            for (const auto& key : attributes.getMemberNames()) {
                const Json::Value& value = attributes[key];
                const std::string text = value.isString() ? value.asString() : std::string();
                const ResourceKey resourceKey = ResourceKeyOf(key, prefixed);
                append(resourceKey.name, resourceKey.networkKind ? ConnectionType(text) : text);
            }
        }
    }
    // Leaves the logRecords array, the scopeLogs entry and the resource entry open; Encode closes
    // them.
    out += "]},\"scopeLogs\":[{\"scope\":{\"name\":\"tavrin2\"},\"logRecords\":[";
}

std::string OtlpEncoder::Encode(const std::vector<BatchItem>& items) {
    std::string body = "{\"resourceLogs\":[";
    const BatchItem* open = nullptr;
    bool firstRecord = true;
    for (const BatchItem& item : items) {
        // Context lines only feed the resource; they and unreadable lines add no record.
        if (item.kind != SpoolLineKind::kEvent && item.kind != SpoolLineKind::kDrop) continue;
        // Grouping is by consecutive items only: events with contexts 1, 2, 1 give three resource
        // entries.
        if (open == nullptr || !SameResource(*open, item)) {
            // Closes logRecords, the scopeLogs entry, the scopeLogs array and the resource entry
            // before the next one starts.
            if (open != nullptr) body += "]}]},";
            AppendResource(body, item);
            open = &item;
            firstRecord = true;
        }
        if (!firstRecord) body.push_back(',');
        firstRecord = false;
        if (item.kind == SpoolLineKind::kEvent) {
            AppendEventRecord(body, *item.value);
        } else {
            AppendDropRecord(body, *item.value);
        }
    }
    // An empty batch still yields a valid body with an empty resourceLogs array.
    if (open != nullptr) body += "]}]}";
    body += "]}";
    return body;
}

std::optional<std::size_t> OtlpEncoder::Acknowledged(const std::string& reply, std::size_t items,
                                                     uint64_t& refused) const {
    refused = 0;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value answer;
    std::string errors;
    // An ExportLogsServiceResponse: an object, whose "partialSuccess", when there, is one too.
    if (reply.empty() || !reader->parse(reply.data(), reply.data() + reply.size(), &answer, &errors) ||
        !answer.isObject()) {
        return std::nullopt;
    }
    const Json::Value& partial = answer["partialSuccess"];
    // A missing "partialSuccess" reads as null, and its member lookup below then yields null too,
    // counting nothing refused.
    if (!partial.isNull() && !partial.isObject()) return std::nullopt;
    const Json::Value& rejected = partial["rejectedLogRecords"];
    if (rejected.isUInt64()) {
        refused = rejected.asUInt64();
    } else if (rejected.isString()) {
        const std::string& text = rejected.asString();
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), refused);
        if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) refused = 0;
    }
    // The whole batch is acknowledged whatever was refused; the caller subtracts the refused
    // count.
    return items;
}

}  // namespace tavrin2
