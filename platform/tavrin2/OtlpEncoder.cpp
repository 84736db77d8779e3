#include "OtlpEncoder.h"

#include <json/reader.h>

#include <map>
#include <memory>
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
        default:
            return {5, "DEBUG"};
    }
}

std::string_view ConventionName(const std::string& key) {
    static const std::map<std::string, std::string_view, std::less<>> kNames = {
        {"cpu", "host.cpu.model.name"}, {"DeviceModel1", "device.model.name"}};
    const auto found = kNames.find(key);
    return found != kNames.end() ? found->second : std::string_view(key);
}

// Appends one KeyValue; `first` tells whether a comma is due.
void AppendString(std::string& out, bool& first, std::string_view key, std::string_view value) {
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

void AppendEventRecord(std::string& out, const Json::Value& event) {
    const Severity severity = SeverityOf(event["level"].isInt() ? event["level"].asInt() : 7);
    out += "{\"timeUnixNano\":\"";
    out += std::to_string(Number(event, "time") * 1000000);
    out += "\",\"severityNumber\":";
    out += std::to_string(severity.number);
    out += ",\"severityText\":\"";
    out += severity.text;
    out += "\",\"body\":{\"stringValue\":";
    const std::string name = Text(event, "event");
    AppendJsonString(out, name);
    out += "},\"attributes\":[";
    bool first = true;
    AppendString(out, first, "event.name", name);
    const Json::Value& fields = event["fields"];
    if (fields.isObject()) {
        for (const auto& key : fields.getMemberNames()) {
            const Json::Value& value = fields[key];
            AppendString(out, first, key, value.isString() ? value.asString() : std::string());
        }
    }
    AppendInt(out, first, "tavrin2.seq", Number(event, "seq"));
    out += "]}";
}

void AppendDropRecord(std::string& out, const Json::Value& drop) {
    out += "{\"timeUnixNano\":\"";
    out += std::to_string(Number(drop, "time") * 1000000);
    out +=
        "\",\"severityNumber\":13,\"severityText\":\"WARN\",\"body\":{\"stringValue\":\"events dropped\"},"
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
    AppendString(out, firstAttribute, "service.name", Text(*first.value, "app"));
    AppendString(out, firstAttribute, "service.instance.id", Text(*first.value, "instance"));
    for (const auto& [key, value] : m_hostAttributes) AppendString(out, firstAttribute, key, value);
    if (first.kind == SpoolLineKind::kEvent && first.context != nullptr) {
        const Json::Value& context = *first.context;
        AppendString(out, firstAttribute, "user.id", Text(context, "userId"));
        const Json::Value& attributes = context["attributes"];
        if (attributes.isObject()) {
            // jsoncpp keeps members sorted by name; the order of setting is not needed on the wire.
            for (const auto& key : attributes.getMemberNames()) {
                const Json::Value& value = attributes[key];
                AppendString(out, firstAttribute, ConventionName(key),
                             value.isString() ? value.asString() : std::string());
            }
        }
    }
    out += "]},\"scopeLogs\":[{\"scope\":{\"name\":\"tavrin2\"},\"logRecords\":[";
}

std::string OtlpEncoder::Encode(const std::vector<BatchItem>& items) {
    std::string body = "{\"resourceLogs\":[";
    const BatchItem* open = nullptr;
    bool firstRecord = true;
    for (const BatchItem& item : items) {
        if (item.kind != SpoolLineKind::kEvent && item.kind != SpoolLineKind::kDrop) continue;
        if (open == nullptr || !SameResource(*open, item)) {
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
    if (open != nullptr) body += "]}]}";
    body += "]}";
    return body;
}

std::size_t OtlpEncoder::Acknowledged(const std::string& reply, std::size_t items, uint64_t& refused) const {
    refused = 0;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value answer;
    std::string errors;
    if (!reply.empty() && reader->parse(reply.data(), reply.data() + reply.size(), &answer, &errors) &&
        answer.isObject()) {
        const Json::Value& rejected = answer["partialSuccess"]["rejectedLogRecords"];
        if (rejected.isUInt64()) {
            refused = rejected.asUInt64();
        } else if (rejected.isString()) {
            try {
                refused = std::stoull(rejected.asString());
            } catch (const std::exception&) {
                refused = 0;
            }
        }
    }
    return items;
}

}  // namespace tavrin2
