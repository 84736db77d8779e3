/*
 * Tests FeedbackReport::Build, which turns a Fields record into the JSON text sent as a feedback
 * report. One test pins the exact bytes of a consent report: members sorted by name, no spaces and
 * a trailing newline. The others parse the output back with jsoncpp to check the nested log entry
 * made by LogList and to check which optional members are left out.
 */
#include "FeedbackReport.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

namespace {

// Parses with a CharReader, so a malformed report fails the test and shows the reader's error
// text.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

FeedbackReport::Fields Consent() {
    FeedbackReport::Fields fields;
    fields.selfId = 9007199254740993;  // beyond a double's exact range
    fields.ticketId = "ticket";
    fields.deviceId = "DEVICE";
    fields.trackNo = "T-1";
    fields.feedbackTime = 1700000000123;
    fields.receiveTime = 1700000000000;
    fields.clientAction = FeedbackReport::kAgreed;
    return fields;
}

TEST(FeedbackReportTest, ConsentReportIsOneCompactLineInNameOrder) {
    // The expected text carries selfId digit for digit, so Build must write it as a 64-bit
    // integer; kAgreed is written as clientAction 11.
    EXPECT_EQ(FeedbackReport::Build(Consent()),
              "{\"clientAction\":11,\"deviceId\":\"DEVICE\",\"feebackTime\":1700000000123,"
              "\"receiveTime\":1700000000000,\"selfId\":9007199254740993,\"ticketId\":\"ticket\","
              "\"trackNo\":\"T-1\"}\n");
}

TEST(FeedbackReportTest, UploadReportCarriesOneLogEntry) {
    LogEntry entry;
    entry.zipFileName = L"20240131235959.zip";
    entry.zipPath = L"/tmp/x/20240131235959.zip";
    entry.logUrl = L"http://storage/k/Corvane/r/x";
    entry.size = 4096;
    entry.collectStartTime = 1700000000001;
    entry.collectEndTime = 1700000000001;
    FeedbackReport::Fields fields = Consent();
    fields.clientAction = FeedbackReport::kUploaded;
    fields.logs = FeedbackReport::LogList(entry);

    const Json::Value report = Parse(FeedbackReport::Build(fields));
    EXPECT_EQ(report["clientAction"].asInt(), 50);
    ASSERT_EQ(report["logs"].size(), 1u);
    const Json::Value& log = report["logs"][0];
    // getMemberNames returns sorted names, so this checks that the entry has exactly these six
    // members: the zip's local path is not among them, and "path" holds the log URL instead.
    EXPECT_EQ(log.getMemberNames(), (std::vector<std::string>{"collectEndTime", "collectStartTime", "detail",
                                                              "fileName", "path", "size"}));
    EXPECT_EQ(log["fileName"].asString(), "20240131235959.zip");
    EXPECT_EQ(log["path"].asString(), "http://storage/k/Corvane/r/x");
    EXPECT_EQ(log["size"].asInt64(), 4096);
    EXPECT_EQ(log["collectStartTime"].asInt64(), 1700000000001);
    // An empty detail is still written, unlike the top-level detailData, which stays absent until
    // it is set.
    EXPECT_EQ(log["detail"].asString(), "");
    EXPECT_FALSE(report.isMember("detailData"));
}

TEST(FeedbackReportTest, UnsetOptionalMembersAreLeftOut) {
    FeedbackReport::Fields fields = Consent();
    // With kNoAction and an empty logs array, both clientAction and logs are dropped from the
    // report.
    fields.clientAction = FeedbackReport::kNoAction;
    fields.logs = Json::Value(Json::arrayValue);
    EXPECT_EQ(Parse(FeedbackReport::Build(fields)).getMemberNames(),
              (std::vector<std::string>{"deviceId", "feebackTime", "receiveTime", "selfId", "ticketId",
                                        "trackNo"}));

    // Setting detailData is enough to make that member appear.
    fields.detailData = "why";
    EXPECT_EQ(Parse(FeedbackReport::Build(fields))["detailData"].asString(), "why");
}

}  // namespace
