#include "DevEventIntake.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

#include "DevServer.h"

namespace {

Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

const std::string kContext =
    R"({"app":"a","instance":"i1","context":1,"userId":"u","attributes":{"brand":"tz"}})"
    "\n";
std::string Event(int seq, int context = 1) {
    return R"({"app":"a","instance":"i1","seq":)" + std::to_string(seq) +
           R"(,"time":1,"level":5,"event":"e","context":)" + std::to_string(context) + R"(,"fields":{"n":")" +
           std::to_string(seq) + "\"}}\n";
}

TEST(DevEventIntake, LinesAreAcknowledgedUpToTheFirstBadOneAndKeptOnce) {
    DevEventIntake intake("");
    const auto first = intake.ReceiveLines(kContext + Event(1) + Event(2) + "{not json\n" + Event(3));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(Parse(first.body)["accepted"].asUInt64(), 3u);
    // The client sends the rest again, and a repeat of what arrived; a cut-short line is not taken.
    const auto second =
        intake.ReceiveLines(Event(2) + Event(3) +
                            R"({"app":"a","instance":"i1","time":1,"dropped":4,"reason":"queue full"})"
                            "\n" +
                            Event(4).substr(0, 20));
    EXPECT_EQ(Parse(second.body)["accepted"].asUInt64(), 3u);

    const auto snapshot = intake.Snapshot();
    ASSERT_EQ(snapshot["events"].size(), 3u);
    for (Json::ArrayIndex k = 0; k < 3; ++k) {
        EXPECT_EQ(snapshot["events"][k]["seq"].asUInt64(), k + 1);
        EXPECT_EQ(snapshot["events"][k]["attributes"]["brand"].asString(), "tz");
        EXPECT_EQ(snapshot["events"][k]["userId"].asString(), "u");
    }
    EXPECT_EQ(snapshot["repeats"].asUInt64(), 1u);
    ASSERT_EQ(snapshot["drops"].size(), 1u);
    EXPECT_EQ(snapshot["drops"][0]["dropped"].asUInt64(), 4u);
}

TEST(DevEventIntake, AnEventWithoutItsContextLineIsRefused) {
    DevEventIntake intake("");
    EXPECT_EQ(intake.ReceiveLines(Event(1, 7)).status, 400);
    EXPECT_EQ(intake.EventCount(), 0u);
}

const char* const kGoodOtlp = R"({"resourceLogs":[{"resource":{"attributes":[
    {"key":"service.name","value":{"stringValue":"a"}},{"key":"service.instance.id","value":{"stringValue":"i9"}},
    {"key":"user.id","value":{"stringValue":"u"}},{"key":"host.arch","value":{"stringValue":"amd64"}}]},
  "scopeLogs":[{"scope":{"name":"tavrin2"},"logRecords":[
    {"timeUnixNano":"1700000000000000000","severityNumber":9,"severityText":"INFO","body":{"stringValue":"e"},
     "attributes":[{"key":"event.name","value":{"stringValue":"e"}},{"key":"n","value":{"stringValue":"0"}},
                   {"key":"tavrin2.seq","value":{"intValue":"1"}}]}]}]}]})";

struct OtlpCase {
    const char* name;
    std::string from;  // replaced in the good body
    std::string to;
    const char* fault;  // part of the error text, empty when accepted
};

class OtlpStructure : public testing::TestWithParam<OtlpCase> {};

TEST_P(OtlpStructure, IsCheckedAgainstTheFieldNamesAndTypes) {
    std::string body = kGoodOtlp;
    if (!GetParam().from.empty()) {
        const auto at = body.find(GetParam().from);
        ASSERT_NE(at, std::string::npos);
        body.replace(at, GetParam().from.size(), GetParam().to);
    }
    DevEventIntake intake("");
    const auto answer = intake.ReceiveOtlp(body);
    if (*GetParam().fault == '\0') {
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto snapshot = intake.Snapshot();
        ASSERT_EQ(snapshot["events"].size(), 1u);
        EXPECT_EQ(snapshot["events"][0]["instance"].asString(), "i9");
        EXPECT_EQ(snapshot["events"][0]["seq"].asUInt64(), 1u);
        EXPECT_EQ(snapshot["events"][0]["fields"]["n"].asString(), "0");
        EXPECT_EQ(snapshot["events"][0]["attributes"]["host.arch"].asString(), "amd64");
    } else {
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body.find(GetParam().fault), std::string::npos) << answer.body;
        EXPECT_EQ(intake.EventCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, OtlpStructure,
    testing::Values(
        OtlpCase{"Good", "", "", ""},
        OtlpCase{"NoResourceLogs", "resourceLogs", "resourceLog", "resourceLogs"},
        OtlpCase{"TimeAsText", "\"1700000000000000000\"", "\"soon\"", "timeUnixNano"},
        OtlpCase{"SeverityOutOfRange", "\"severityNumber\":9", "\"severityNumber\":30", "severityNumber"},
        OtlpCase{"SeverityAsText", "\"severityNumber\":9", "\"severityNumber\":\"9\"", "severityNumber"},
        OtlpCase{"UntypedValue", "{\"stringValue\":\"amd64\"}", "\"amd64\"", "host.arch"},
        OtlpCase{"IntValueNotDecimal", "{\"intValue\":\"1\"}", "{\"intValue\":\"one\"}", "intValue"},
        OtlpCase{"KeyMissing", "{\"key\":\"n\",", "{\"name\":\"n\",", "key"},
        OtlpCase{"RecordsNotAList", "\"logRecords\":[", "\"logRecords\":\"none\",\"x\":[", "logRecords"}),
    [](const auto& info) { return std::string(info.param.name); });

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

TEST(DevEventIntake, TheRefuseSwitchResetsTheConnectionUntilItIsOff) {
    DevServer server("");
    ASSERT_TRUE(server.Start());
    const std::string url = server.BaseUrl() + server.Routes().eventsPath;
    const auto post = [&](long& status) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        const std::string body = kContext + Event(1);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Discard);
        const CURLcode code = curl_easy_perform(curl.get());
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return code;
    };
    DevFault refuse;
    refuse.refuse = true;
    server.State().SetFault(DevEndpoint::Events, refuse);
    long status = 0;
    EXPECT_NE(post(status), CURLE_OK);
    EXPECT_EQ(server.State().Events().EventCount(), 0u);
    server.State().ClearFaults();
    EXPECT_EQ(post(status), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(server.State().Events().EventCount(), 1u);
}

}  // namespace
