/*
 * Tests the event intake directly and through a running DevServer. The direct tests feed
 * newline-separated JSON lines and OTLP log bodies to ReceiveLines and ReceiveOtlp, then read the
 * results from Snapshot and EventCount. The served tests post with libcurl to a server on a free
 * loopback port to check gzip handling and the refuse switch. A table of OTLP cases edits one
 * piece of a known good body and expects either acceptance or a 400 whose text names the offending
 * field.
 */
#include "DevEventIntake.h"

#include <Poco/DeflatingStream.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "DevServer.h"
#include "testing/Json.h"

namespace {

// The context line: events that name context 1 take its userId and attributes, which the snapshot
// checks later find on each event.
const std::string kContext =
    R"({"app":"a","instance":"i1","context":1,"userId":"u","attributes":{"brand":"tz"}})"
    "\n";
// Builds one event line with the given seq and context; field n repeats the seq as text, so
// Event(3) carries "n":"3".
std::string Event(int seq, int context = 1) {
    return R"({"app":"a","instance":"i1","seq":)" + std::to_string(seq) +
           R"(,"time":1,"level":5,"event":"e","context":)" + std::to_string(context) + R"(,"fields":{"n":")" +
           std::to_string(seq) + "\"}}\n";
}

TEST(DevEventIntake, LinesAreAcknowledgedUpToTheFirstBadOneAndKeptOnce) {
    DevEventIntake intake("");
    // Three lines are taken before the bad one (the context line and events 1 and 2), and event 3
    // after it is not counted.
    const auto first = intake.ReceiveLines(kContext + Event(1) + Event(2) + "{not json\n" + Event(3));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(testsupport::ExpectJson(first.body)["accepted"].asUInt64(), 3u);
    // The client sends the rest again, and a repeat of what arrived; a cut-short line is not taken.
    const auto second =
        intake.ReceiveLines(Event(2) + Event(3) +
                            R"({"app":"a","instance":"i1","time":1,"dropped":4,"reason":"queue full"})"
                            "\n" +
                            Event(4).substr(0, 20));
    // The count covers the repeat of event 2, the new event 3 and the drop record, but not the
    // unfinished fourth line.
    EXPECT_EQ(testsupport::ExpectJson(second.body)["accepted"].asUInt64(), 3u);

    const auto snapshot = intake.Snapshot();
    ASSERT_EQ(snapshot["events"].size(), 3u);
    // Events 1 to 3 are each kept once and in order, each carrying the context's user and
    // attributes.
    for (Json::ArrayIndex k = 0; k < 3; ++k) {
        EXPECT_EQ(snapshot["events"][k]["seq"].asUInt64(), k + 1);
        EXPECT_EQ(snapshot["events"][k]["attributes"]["brand"].asString(), "tz");
        EXPECT_EQ(snapshot["events"][k]["userId"].asString(), "u");
    }
    EXPECT_EQ(snapshot["repeats"].asUInt64(), 1u);
    ASSERT_EQ(snapshot["drops"].size(), 1u);
    EXPECT_EQ(snapshot["drops"][0]["dropped"].asUInt64(), 4u);

    // A drop record sent again after a lost answer is a repeat too; another one is kept.
    const auto third =
        intake.ReceiveLines(R"({"app":"a","instance":"i1","time":1,"dropped":4,"reason":"queue full"})"
                            "\n"
                            R"({"app":"a","instance":"i1","time":2,"dropped":4,"reason":"queue full"})"
                            "\n");
    // The first drop line matches the kept record, including its time, and becomes the second
    // repeat; the second has time 2 and is kept as a new drop.
    EXPECT_EQ(testsupport::ExpectJson(third.body)["accepted"].asUInt64(), 2u);
    EXPECT_EQ(intake.Snapshot()["drops"].size(), 2u);
    EXPECT_EQ(intake.Snapshot()["repeats"].asUInt64(), 2u);
}

TEST(DevEventIntake, NumbersItCannotKeepAreRefusedAsTheClientsFault) {
    const std::string drop = R"({"app":"a","instance":"i1","time":1,"reason":"queue full","dropped":)";
    const std::string event =
        R"({"app":"a","instance":"i1","seq":1,"time":1,"event":"e","fields":{},"context":)";
    // Every case gets a fresh intake that already holds the context line, so each bad number fails
    // on its own: a number as text, a negative one, one beyond 64 bits, an exponent form and a
    // negative context id.
    for (const std::string& line :
         {drop + "\"4\"}", drop + "-4}", drop + "184467440737095516160}", event + "\"1\"}", event + "-1}",
          event + "1e30}", std::string(R"({"app":"a","instance":"i1","context":-1,"attributes":{}})")}) {
        DevEventIntake intake("");
        ASSERT_EQ(intake.ReceiveLines(kContext).status, 200);
        const auto answer = intake.ReceiveLines(line + "\n");
        EXPECT_EQ(answer.status, 400) << line;
    }
}

TEST(DevEventIntake, AnEventWithoutItsContextLineIsRefused) {
    DevEventIntake intake("");
    // No context line was sent for context 7, so the whole request is refused and nothing is kept.
    EXPECT_EQ(intake.ReceiveLines(Event(1, 7)).status, 400);
    EXPECT_EQ(intake.EventCount(), 0u);
}

// One resource with name, instance, user and arch attributes, and one log record carrying an event
// name, field n and a sequence number given as an intValue string.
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
        // Only the first occurrence of from is replaced, and the assertion catches a case that no
        // longer matches the good body.
        const auto at = body.find(GetParam().from);
        ASSERT_NE(at, std::string::npos);
        body.replace(at, GetParam().from.size(), GetParam().to);
    }
    DevEventIntake intake("");
    const auto answer = intake.ReceiveOtlp(body);
    // An empty fault text marks a case that must be accepted.
    if (*GetParam().fault == '\0') {
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto snapshot = intake.Snapshot();
        ASSERT_EQ(snapshot["events"].size(), 1u);
        EXPECT_EQ(snapshot["events"][0]["instance"].asString(), "i9");
        EXPECT_EQ(snapshot["events"][0]["seq"].asUInt64(), 1u);
        EXPECT_EQ(snapshot["events"][0]["fields"]["n"].asString(), "0");
        // host.arch, a resource attribute with no special meaning, shows up among the event's
        // attributes.
        EXPECT_EQ(snapshot["events"][0]["attributes"]["host.arch"].asString(), "amd64");
    } else {
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(answer.body.find(GetParam().fault), std::string::npos) << answer.body;
        EXPECT_EQ(intake.EventCount(), 0u);
    }
}

// RecordsNotAList moves the record array under x, so the body stays valid JSON and only the kind
// of logRecords is wrong; test names come from the name member.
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
        OtlpCase{"RecordsNotAList", "\"logRecords\":[", "\"logRecords\":\"none\",\"x\":[", "logRecords"},
        // What OTLP leaves optional.
        OtlpCase{"NoSeverity", "\"severityNumber\":9,", "", ""},
        OtlpCase{"NoTime", "\"timeUnixNano\":\"1700000000000000000\",", "", ""},
        OtlpCase{"EmptyValue", "{\"stringValue\":\"u\"}", "{}", ""},
        OtlpCase{"EmptyBody", "{\"stringValue\":\"e\"}", "{}", ""},
        // Numbers that do not fit.
        OtlpCase{"NegativeTime", "\"1700000000000000000\"", "-1", "timeUnixNano"},
        OtlpCase{"TimeBeyond64Bits", "\"1700000000000000000\"", "\"184467440737095516160\"", "timeUnixNano"},
        OtlpCase{"SeqNotANumber", "{\"intValue\":\"1\"}", "{\"stringValue\":\"first\"}", "tavrin2.seq"},
        OtlpCase{"SeqNegative", "{\"intValue\":\"1\"}", "{\"intValue\":\"-1\"}", "tavrin2.seq"},
        OtlpCase{"SeqBeyond64Bits", "{\"intValue\":\"1\"}", "{\"stringValue\":\"99999999999999999999\"}",
                 "tavrin2.seq"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevEventIntake, OtlpRecordsAreKeptByTheirEventNameAndFieldsWithoutTheApplicationPrefix) {
    DevEventIntake intake("");
    std::string body = kGoodOtlp;
    // An eventName member is placed before body, and the kept event must take that name rather
    // than the body text.
    body.replace(body.find("\"body\""), 6, "\"eventName\":\"Named\",\"body\"");
    // The prefixed field name must be kept as plain "n".
    body.replace(body.find("\"n\""), 3, "\"kestrel.n\"");
    const std::string user = R"({"key":"user.id","value":{"stringValue":"u"}},)";
    // Without user.id the kept event has an empty userId.
    body.erase(body.find(user), user.size());
    // A drop record with a count of 3 and a reason; it is sent twice below, and the second one
    // counts as a repeat.
    const std::string drop =
        R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.instance.id","value":{"stringValue":"i9"}}]},
        "scopeLogs":[{"logRecords":[{"timeUnixNano":"5000000","body":{"stringValue":"events dropped"},
        "attributes":[{"key":"tavrin2.dropped","value":{"intValue":"3"}},
                      {"key":"tavrin2.drop.reason","value":{"stringValue":"queue full"}}]}]}]}]})";
    ASSERT_EQ(intake.ReceiveOtlp(body).status, 200);
    ASSERT_EQ(intake.ReceiveOtlp(drop).status, 200);
    ASSERT_EQ(intake.ReceiveOtlp(drop).status, 200);
    const auto snapshot = intake.Snapshot();
    ASSERT_EQ(snapshot["events"].size(), 1u);
    EXPECT_EQ(snapshot["events"][0]["event"].asString(), "Named");
    EXPECT_EQ(snapshot["events"][0]["fields"]["n"].asString(), "0");
    EXPECT_EQ(snapshot["events"][0]["userId"].asString(), "");
    ASSERT_EQ(snapshot["drops"].size(), 1u);
    EXPECT_EQ(snapshot["drops"][0]["dropped"].asUInt64(), 3u);
    EXPECT_EQ(snapshot["repeats"].asUInt64(), 1u);
}

// Accepts and throws away each response chunk, so curl writes nothing to standard output.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::string Gzip(const std::string& text) {
    std::ostringstream out;
    Poco::DeflatingOutputStream deflate(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
    deflate << text;
    // close flushes the gzip trailer into out before its text is taken.
    deflate.close();
    return out.str();
}

TEST(DevEventIntake, GzipBodiesAreInflatedAndBrokenOnesRefused) {
    DevServer server("");
    ASSERT_TRUE(server.Start());
    const std::string url = server.BaseUrl() + server.Routes().otlpLogsPath;
    const auto post = [&](const std::string& body, const char* encoding) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), encoding),
            &curl_slist_free_all);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // An explicit size is needed because gzip bytes can contain zero bytes; body outlives the
        // perform call that reads it.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Discard);
        long status = 0;
        // A transport failure leaves status at 0, which fails every comparison.
        if (curl_easy_perform(curl.get()) == CURLE_OK)
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    };
    EXPECT_EQ(post(Gzip(kGoodOtlp), "Content-Encoding: gzip"), 200);
    EXPECT_EQ(server.State().Events().EventCount(), 1u);
    // Plain text labelled gzip does not inflate and gets 400.
    EXPECT_EQ(post(std::string(kGoodOtlp), "Content-Encoding: gzip"), 400);
    // An unknown encoding gets 415; the next case sends 3 << 20 = 3,145,728 spaces, which compress
    // to a small body but inflate past the limit and get 413.
    EXPECT_EQ(post(Gzip(kGoodOtlp), "Content-Encoding: br"), 415);
    // Inflating beyond what the server keeps in memory.
    EXPECT_EQ(post(Gzip(std::string(3 << 20, ' ')), "Content-Encoding: gzip"), 413);
}

TEST(DevEventIntake, TheRefuseSwitchResetsTheConnectionUntilItIsOff) {
    DevServer server("");
    ASSERT_TRUE(server.Start());
    const std::string url = server.BaseUrl() + server.Routes().eventsPath;
    const auto post = [&](long& status) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        const std::string body = kContext + Event(1);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // Without a size, curl takes the length of the text up to its terminating zero.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Discard);
        const CURLcode code = curl_easy_perform(curl.get());
        // The status is read even on failure, where no answer arrived.
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return code;
    };
    DevFault refuse;
    refuse.refuse = true;
    server.State().SetFault(DevEndpoint::Events, refuse);
    long status = 0;
    // With refuse set, the connection is reset before the body is read, so curl fails and nothing
    // is counted.
    EXPECT_NE(post(status), CURLE_OK);
    EXPECT_EQ(server.State().Events().EventCount(), 0u);
    server.State().ClearFaults();
    // After ClearFaults the same request is answered with 200 and its event is kept.
    EXPECT_EQ(post(status), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(server.State().Events().EventCount(), 1u);
}

}  // namespace
