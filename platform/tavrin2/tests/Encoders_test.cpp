/*
 * Tests the two batch encoders on input built by the spool's own writer. It checks the OTLP
 * encoder's JSON shape, its renaming of attributes and its parsing of export responses, and the
 * NDJSON encoder's line order and acknowledgement counting. Batch writes one context line, two
 * event lines and one drop line through SpoolLineWriter. Items() then turns them into BatchItems
 * whose pointers refer to Batch's own storage. KeyValues checks an OTLP key/value list and
 * flattens it into a map that the assertions can compare.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NdjsonEncoder.h"
#include "OtlpEncoder.h"
#include "SpoolLine.h"

namespace {

using tavrin2::BatchItem;
using tavrin2::SpoolLineKind;

// Parses `text` and records a non-fatal failure, with the reader's errors and the text, when
// parsing fails. It returns whatever value the reader left, so the calling test keeps running.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

// A batch as the poster builds it from spool lines written by the spool's own writer.
class Batch {
public:
    using Attributes = decltype(tavrin2::EventContext::attributes);

    // The default attributes include keys the OTLP encoder renames ("cpu", "DeviceModel1") and one
    // it prefixes ("brand"), so one batch covers both paths.
    explicit Batch(Attributes attributes = {{"brand", "tz"},
                                            {"cpu", "Test CPU"},
                                            {"DeviceModel1", "LENOVO X1"}},
                   std::string userId = "u-1")
        : m_format("meetings", "0123456789abcdef0123456789abcdef") {
        tavrin2::EventContext context;
        context.attributes = std::move(attributes);
        context.userId = std::move(userId);
        m_format.AppendContext(m_contextLine, 1, context);
        // Each Append call ends the line with one trailing character. Encoders receive lines
        // without it, so it is removed before the text is stored and parsed.
        m_contextLine.pop_back();
        // Parsed once here; every event item points at this same value and at m_contextLine.
        m_contextValue = Parse(m_contextLine);
        // Two events, info then error, give the severity numbers checked below (9 and 17).
        AddEvent(1, tavrin2::Level::kInfo, "Clicked", {{"feature", "mute"}});
        AddEvent(2, tavrin2::Level::kError, "Failed", {});
        std::string drop;
        // A drop record counting 3 lost events, with its reason string, as the third item.
        m_format.AppendDrop(drop, 3, "queue full");
        drop.pop_back();
        m_lines.push_back(drop);
    }

    // Rebuilds m_values on every call, and each BatchItem keeps raw pointers into m_lines and
    // m_values. Items are therefore valid only while this Batch lives and until the next call to
    // Items().
    std::vector<BatchItem> Items() {
        m_values.clear();
        for (const auto& line : m_lines) m_values.push_back(Parse(line));
        std::vector<BatchItem> items;
        // The context line is not in m_lines. The encoders reach it only through the contextLine
        // and context pointers of event items, while drop items carry none.
        for (std::size_t k = 0; k < m_lines.size(); ++k) {
            BatchItem item;
            const auto head = tavrin2::ReadSpoolLineHead(m_lines[k]);
            item.kind = head.kind;
            item.instance = head.instance;
            item.contextNumber = head.context;
            item.line = &m_lines[k];
            item.value = &m_values[k];
            if (item.kind == SpoolLineKind::kEvent) {
                item.contextLine = &m_contextLine;
                item.context = &m_contextValue;
            }
            items.push_back(item);
        }
        return items;
    }

private:
    // The fixed millisecond timestamp 1700000000123 becomes the 1700000000123000000 ns value that
    // the OTLP test expects.
    void AddEvent(uint64_t seq, tavrin2::Level level, const char* name, tavrin2::Logger::Fields fields) {
        std::string line;
        m_format.AppendEvent(
            line, tavrin2::QueuedEvent{seq, 1700000000123, level, {}, name, std::move(fields), nullptr}, 1);
        line.pop_back();
        m_lines.push_back(line);
    }

    // Writes with the app name "meetings" and a 32-character instance id, which reappear as
    // service.name and service.instance.id.
    tavrin2::SpoolLineWriter m_format;
    std::string m_contextLine;
    Json::Value m_contextValue;
    std::vector<std::string> m_lines;
    // Kept parallel to m_lines, index for index, so item k points at the parse of line k.
    std::vector<Json::Value> m_values;
};

// Asserts `list` is an OTLP KeyValue list of typed values, each key once, and returns it as
// key -> (type, value).
std::map<std::string, std::pair<std::string, std::string>> KeyValues(const Json::Value& list) {
    // Every typed value must be a JSON string, intValue included, so "1" and "3" are compared as
    // text.
    std::map<std::string, std::pair<std::string, std::string>> entries;
    EXPECT_TRUE(list.isArray());
    for (const auto& entry : list) {
        // The duplicate check runs before the insert at the end of the loop, so a key sent twice
        // is reported on its second appearance.
        EXPECT_FALSE(entries.contains(entry["key"].asString())) << "sent twice: " << entry["key"].asString();
        EXPECT_EQ(entry.getMemberNames(), (std::vector<std::string>{"key", "value"}));
        EXPECT_TRUE(entry["key"].isString());
        EXPECT_EQ(entry["value"].size(), 1u);
        // The single member name of "value" is the OTLP type tag, such as stringValue or intValue.
        const std::string type = entry["value"].getMemberNames().front();
        EXPECT_TRUE(entry["value"][type].isString()) << type;
        entries[entry["key"].asString()] = {type, entry["value"][type].asString()};
    }
    return entries;
}

TEST(OtlpEncoder, WritesResourceLogsWithOtlpFieldNamesAndTypes) {
    Batch batch;
    // The constructor's list supplies host-level resource attributes that appear next to the ones
    // taken from the context line.
    tavrin2::OtlpEncoder encoder({{"host.arch", "amd64"}, {"os.type", "linux"}, {"os.version", "6.1.0"}});
    EXPECT_STREQ(encoder.ContentType(), "application/json");
    const Json::Value root = Parse(encoder.Encode(batch.Items()));
    // The two resourceLogs entries show that events and the drop record are grouped separately.
    ASSERT_EQ(root.getMemberNames(), (std::vector<std::string>{"resourceLogs"}));
    // The events share a resource; the drop record has one of its own (no attribute set).
    ASSERT_EQ(root["resourceLogs"].size(), 2u);

    const Json::Value& resourceLogs = root["resourceLogs"][0];
    EXPECT_EQ(resourceLogs.getMemberNames(), (std::vector<std::string>{"resource", "scopeLogs"}));
    const auto resource = KeyValues(resourceLogs["resource"]["attributes"]);
    using Entry = std::pair<std::string, std::string>;
    EXPECT_EQ(resource.at("service.name"), (Entry{"stringValue", "meetings"}));
    EXPECT_EQ(resource.at("service.instance.id"), (Entry{"stringValue", "0123456789abcdef0123456789abcdef"}));
    EXPECT_EQ(resource.at("host.arch"), (Entry{"stringValue", "amd64"}));
    EXPECT_EQ(resource.at("os.type"), (Entry{"stringValue", "linux"}));
    EXPECT_EQ(resource.at("os.version"), (Entry{"stringValue", "6.1.0"}));
    EXPECT_EQ(resource.at("user.id"), (Entry{"stringValue", "u-1"}));
    EXPECT_EQ(resource.at("host.cpu.model.name"), (Entry{"stringValue", "Test CPU"}));
    EXPECT_EQ(resource.at("device.model.name"), (Entry{"stringValue", "LENOVO X1"}));
    EXPECT_EQ(resource.at("kestrel.brand"), (Entry{"stringValue", "tz"}));
    EXPECT_FALSE(resource.contains("cpu"));
    EXPECT_FALSE(resource.contains("brand"));

    ASSERT_EQ(resourceLogs["scopeLogs"].size(), 1u);
    const Json::Value& scopeLogs = resourceLogs["scopeLogs"][0];
    EXPECT_EQ(scopeLogs["scope"]["name"].asString(), "tavrin2");
    const Json::Value& records = scopeLogs["logRecords"];
    ASSERT_EQ(records.size(), 2u);
    const Json::Value& first = records[0];
    EXPECT_EQ(first.getMemberNames(),
              (std::vector<std::string>{"attributes", "body", "eventName", "observedTimeUnixNano",
                                        "severityNumber", "severityText", "timeUnixNano"}));
    ASSERT_TRUE(first["timeUnixNano"].isString());  // a 64-bit integer in the JSON mapping
    // 1700000000123 ms × 1,000,000 = 1700000000123000000 ns, sent as a decimal string.
    EXPECT_EQ(first["timeUnixNano"].asString(), "1700000000123000000");
    EXPECT_EQ(first["observedTimeUnixNano"].asString(), "1700000000123000000");
    EXPECT_EQ(first["eventName"].asString(), "Clicked");
    ASSERT_TRUE(first["severityNumber"].isInt());
    EXPECT_EQ(first["severityNumber"].asInt(), 9);
    EXPECT_EQ(first["severityText"].asString(), "INFO");
    EXPECT_EQ(first["body"]["stringValue"].asString(), "Clicked");
    const auto attributes = KeyValues(first["attributes"]);
    // The event name travels as eventName and body only, not as an attribute.
    EXPECT_FALSE(attributes.contains("event.name"));
    EXPECT_EQ(attributes.at("kestrel.feature"), (Entry{"stringValue", "mute"}));
    // The spool sequence number is carried as an integer attribute, here seq 1 of the first event.
    EXPECT_EQ(attributes.at("tavrin2.seq"), (Entry{"intValue", "1"}));
    EXPECT_EQ(records[1]["severityNumber"].asInt(), 17);

    const Json::Value& drop = root["resourceLogs"][1]["scopeLogs"][0]["logRecords"][0];
    // The drop record is sent at severity number 13, between info and error.
    EXPECT_EQ(drop["severityNumber"].asInt(), 13);
    const auto dropAttributes = KeyValues(drop["attributes"]);
    EXPECT_EQ(dropAttributes.at("tavrin2.dropped"), (Entry{"intValue", "3"}));
    EXPECT_EQ(dropAttributes.at("tavrin2.drop.reason"), (Entry{"stringValue", "queue full"}));

    // The drop record's observed time equals its event time.
    EXPECT_EQ(drop["observedTimeUnixNano"], drop["timeUnixNano"]);
}

TEST(OtlpEncoder, AttributesWithASemanticConventionTakeItsNameAndNoUserIsSentBeforeSignIn) {
    struct Case {
        const char* key;
        const char* value;
        const char* name;
        const char* sent;
    };
    const Case cases[] = {
        {"tzVer", "6.2.1", "service.version", "6.2.1"},
        {"userName", "Ann", "user.name", "Ann"},
        {"env", "production", "deployment.environment.name", "production"},
        {"cpu", "Test CPU", "host.cpu.model.name", "Test CPU"},
        {"DeviceModel1", "LENOVO X1", "device.model.name", "LENOVO X1"},
        {"NetworkType1", "Wi-Fi", "network.connection.type", "wifi"},
        {"NetworkType1", "Ethernet", "network.connection.type", "wired"},
        {"NetworkType1", "unknown", "network.connection.type", "unknown"},
        {"clientId", "c-7", "kestrel.clientId", "c-7"},
        // A caller's attribute never stands in for one of the fixed keys.
        {"service.name", "other", "kestrel.service.name", "other"},
    };
    for (const Case& c : cases) {
        // Each case has a single attribute and an empty user id, so the resource holds only the
        // fixed keys plus the mapped one.
        Batch batch({{c.key, c.value}}, "");
        // The host list passed here holds only os.type, which is what keeps the expected resource
        // size at exactly 4.
        tavrin2::OtlpEncoder encoder(std::vector<std::pair<std::string, std::string>>{{"os.type", "linux"}});
        const Json::Value root = Parse(encoder.Encode(batch.Items()));
        const auto resource = KeyValues(root["resourceLogs"][0]["resource"]["attributes"]);
        EXPECT_EQ(resource.at(c.name).second, c.sent) << c.key;
        EXPECT_EQ(resource.at("service.name").second, "meetings");
        EXPECT_FALSE(resource.contains("user.id")) << "an empty user id is no user";
        EXPECT_EQ(resource.size(), 4u) << c.key;  // service.name, service.instance.id, os.type, it
    }
}

TEST(OtlpEncoder, OnlyAnExportResponseAcknowledgesAndItsRejectedRecordsAreCounted) {
    Batch batch;
    tavrin2::OtlpEncoder encoder(std::vector<std::pair<std::string, std::string>>{});
    // Encode runs once before any reply is checked, in the same order the poster uses.
    encoder.Encode(batch.Items());
    struct Case {
        const char* reply;
        std::optional<std::size_t> acknowledged;
        uint64_t refused;
    };
    // rejectedLogRecords is accepted both as a string and as a number. Anything that is not an
    // object, or whose partialSuccess is not an object, yields nullopt.
    const Case cases[] = {
        {"{}", 3, 0},
        {R"({"partialSuccess":{}})", 3, 0},
        {R"({"partialSuccess":{"rejectedLogRecords":"2","errorMessage":"too old"}})", 3, 2},
        {R"({"partialSuccess":{"rejectedLogRecords":1}})", 3, 1},
        {"", std::nullopt, 0},
        {"<html><body>Sign in to the hotel network</body></html>", std::nullopt, 0},
        {"[]", std::nullopt, 0},
        {R"({"partialSuccess":"none"})", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        // Preset to 99 so that a case expecting 0 fails if Acknowledged never writes `refused`.
        uint64_t refused = 99;
        EXPECT_EQ(encoder.Acknowledged(c.reply, 3, refused), c.acknowledged) << c.reply;
        // `refused` is compared only for acknowledged replies; for the others its value is not
        // checked.
        if (c.acknowledged) {
            EXPECT_EQ(refused, c.refused) << c.reply;
        }
    }
}

TEST(NdjsonEncoder, EachEventFollowsItsContextAndAcknowledgementsCountBodyLines) {
    Batch batch;
    tavrin2::NdjsonEncoder encoder;
    const auto items = batch.Items();
    const std::string body = encoder.Encode(items);
    std::vector<std::string> kinds;
    std::size_t start = 0;
    // The loop assumes every body line, the last one included, ends in '\n'.
    while (start < body.size()) {
        const auto end = body.find('\n', start);
        const Json::Value line = Parse(body.substr(start, end - start));
        // Lines are classified by a distinguishing member: "seq" means an event, "dropped" means a
        // drop record, and anything else is a context line.
        kinds.push_back(line.isMember("seq") ? "event" : line.isMember("dropped") ? "drop" : "context");
        start = end + 1;
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"context", "event", "event", "drop"}));

    struct Case {
        const char* reply;
        std::optional<std::size_t> acknowledged;
    };
    // Body line 1 is the context the poster added: two lines acknowledge the first event only.
    // Anything but the acknowledgement (a portal's page, an empty 200) acknowledges nothing.
    for (const Case c :
         {Case{"", std::nullopt}, Case{"{}", std::nullopt}, Case{R"({"accepted":2})", 1},
          Case{R"({"accepted":1})", 0}, Case{R"({"accepted":4})", 3},
          Case{"<html>Welcome</html>", std::nullopt}, Case{R"({"accepted":-1})", std::nullopt}}) {
        uint64_t refused = 0;
        // items.size() is 3 while the body has 4 lines. For example, {"accepted":4} covers the
        // context line plus 3 items, giving 3, and {"accepted":1} covers only the context, giving
        // 0.
        EXPECT_EQ(encoder.Acknowledged(c.reply, items.size(), refused), c.acknowledged) << c.reply;
    }
}

}  // namespace
