#include <Poco/InflatingStream.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CollectorStub.h"
#include "tavrin2/Logger.h"
#include "testing/Json.h"
#include "testing/SpoolReader.h"
#include "testing/TempFolder.h"

// How the logger reads the collector's answers: what counts as an acknowledgement, what is lost
// for good, how long it waits before the next try, and what goes on the wire.
namespace {

using namespace std::chrono_literals;
using tavrin2::Logger;
using testsupport::ReadSpoolContents;
using testsupport::TempFolder;
using Reply = CollectorStub::Reply;

std::string Gunzip(const std::string& body) {
    std::istringstream compressed(body);
    Poco::InflatingInputStream in(compressed, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<int64_t> GapsMs(const std::vector<std::chrono::steady_clock::time_point>& times) {
    std::vector<int64_t> gaps;
    for (std::size_t k = 1; k < times.size(); ++k)
        gaps.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(times[k] - times[k - 1]).count());
    return gaps;
}

// Events "Clicked" with "n" from 0, spooled by a logger without a collector, for a later logger to post.
void SpoolEvents(const std::filesystem::path& folder, uint64_t count) {
    auto spoolOnly = Logger::Builder("app", "", folder.string()).build();
    for (uint64_t n = 0; n < count; ++n) spoolOnly->i("Clicked", {{"n", std::to_string(n)}});
}

const char* const kPortalPage =
    "<html><body><h1>Welcome</h1><p>Accept the terms to go online.</p></body></html>";

struct PortalCase {
    const char* name;
    bool otlp;
};

class CaptivePortal : public testing::TestWithParam<PortalCase> {};

// A portal (or a proxy) answering 200 with its own page has not taken the events: they stay
// spooled, go again, and arrive once the way to the collector is open.
TEST_P(CaptivePortal, APageAnswering200IsAFailedPostAndTheEventsGoAgain) {
    TempFolder dir;
    SpoolEvents(dir.Path(), 10);
    CollectorStub collector(GetParam().otlp);
    collector.Script(std::deque<Reply>(4, Reply{200, "text/html", kPortalPage, ""}));
    testing::internal::CaptureStderr();
    {
        auto logger = Logger::Builder("app", collector.Address(), dir.Path().string())
                          .setRetryPolicy(5ms, 20ms)
                          .setCompression(false)
                          .build();
        ASSERT_TRUE(logger->flushPosted(30s));
        EXPECT_EQ(logger->stats().posted, 10u);
        EXPECT_EQ(logger->stats().rejected, 0u);
    }
    const std::string debug = testing::internal::GetCapturedStderr();
    const auto bodies = collector.Bodies();
    ASSERT_GE(bodies.size(), 5u);
    // Each answer of the portal left the cursor where it was: the next body starts over.
    for (std::size_t k = 1; k < 5; ++k) EXPECT_EQ(bodies[k], bodies[0]) << "post " << k;
    const std::string named = "HTTP 200 without an acknowledgement";
    const auto first = debug.find(named);
    ASSERT_NE(first, std::string::npos) << debug;
    EXPECT_EQ(debug.find(named, first + 1), std::string::npos) << "named once while it lasts: " << debug;
    EXPECT_NE(debug.find("works again"), std::string::npos) << debug;
}

INSTANTIATE_TEST_SUITE_P(Protocols, CaptivePortal,
                         testing::Values(PortalCase{"Ndjson", false}, PortalCase{"Otlp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryOtlp, RecordsTheCollectorRejectedAreCountedAndRecordedAsLost) {
    TempFolder dir;
    SpoolEvents(dir.Path(), 5);
    CollectorStub collector(true);
    collector.Script(
        {Reply{200, "", R"({"partialSuccess":{"rejectedLogRecords":"2","errorMessage":"old"}})", ""}});
    {
        auto logger =
            Logger::Builder("app", collector.Address(), dir.Path().string()).setCompression(false).build();
        ASSERT_TRUE(logger->flushPosted(30s));
        EXPECT_EQ(logger->stats().rejected, 2u);
        EXPECT_EQ(logger->stats().posted, 3u);
    }
    EXPECT_EQ(ReadSpoolContents(dir.Path()).Dropped("rejected by the collector"), 2u);
    // The drop record is posted like an event.
    bool posted = false;
    for (const auto& body : collector.Bodies()) {
        const Json::Value root = testsupport::ExpectJson(body);
        for (const auto& resource : root["resourceLogs"]) {
            for (const auto& record : resource["scopeLogs"][0]["logRecords"]) {
                for (const auto& attribute : record["attributes"]) {
                    if (attribute["key"].asString() == "tavrin2.dropped")
                        posted = posted || attribute["value"]["intValue"].asString() == "2";
                }
            }
        }
    }
    EXPECT_TRUE(posted);
}

TEST(DeliveryWire, OtlpBodiesAreGzipCompressedUnlessTurnedOffAndNdjsonNever) {
    struct Case {
        const char* name;
        bool otlp;
        bool compression;
        bool gzip;
    };
    for (const Case c : {Case{"otlp", true, true, true}, Case{"otlp plain", true, false, false},
                         Case{"ndjson", false, true, false}}) {
        TempFolder dir;
        CollectorStub collector(c.otlp);
        uint64_t postedBytes = 0;
        {
            auto logger = Logger::Builder("app", collector.Address(), dir.Path().string())
                              .setCompression(c.compression)
                              .build();
            for (int n = 0; n < 50; ++n) logger->i("Clicked", {{"n", std::to_string(n)}});
            ASSERT_TRUE(logger->flush(10s));
            ASSERT_TRUE(logger->flushPosted(30s)) << c.name;
            postedBytes = logger->stats().postedBytes;
        }
        const auto requests = collector.Requests();
        ASSERT_FALSE(requests.empty());
        uint64_t sent = 0;
        for (const auto& request : requests) {
            sent += request.body.size();
            EXPECT_EQ(request.contentEncoding, c.gzip ? "gzip" : "") << c.name;
            const std::string plain = c.gzip ? Gunzip(request.body) : request.body;
            EXPECT_EQ(plain.front(), '{') << c.name;
            if (c.otlp) {
                EXPECT_TRUE(testsupport::ExpectJson(plain)["resourceLogs"].isArray()) << c.name;
            }
        }
        EXPECT_EQ(postedBytes, sent) << c.name;
    }
}

// A busy collector says when to come back; it is heard, though never beyond the longest back-off.
TEST(DeliveryRetry, RetryAfterIsHonouredWithinTheLongestBackOff) {
    TempFolder dir;
    CollectorStub collector;
    collector.Script({Reply{503, "", "", "1"}, Reply{429, "", "", "3600"}});
    auto logger =
        Logger::Builder("app", collector.Address(), dir.Path().string()).setRetryPolicy(5ms, 3000ms).build();
    logger->i("one", {{"n", "0"}});
    // The second wait would be an hour if the ceiling did not bound it.
    ASSERT_TRUE(logger->flushPosted(60s));
    const auto gaps = GapsMs(collector.ArrivalTimes());
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_GE(gaps[0], 990) << "Retry-After: 1";
    EXPECT_GE(gaps[1], 2990) << "Retry-After beyond the ceiling waits the ceiling";
}

// A status that says the collector or its address is wrong is tried again only at the longest
// interval: nothing is lost, and nobody is hammered.
TEST(DeliveryRetry, OtherFailuresWaitTheLongestBackOffWhileBusyOnesBackOffFromTheShortest) {
    struct Case {
        int status;
        int64_t leastFirstGapMs;
    };
    for (const Case c : {Case{404, 240}, Case{500, 240}, Case{401, 240}, Case{503, 4}}) {
        TempFolder dir;
        CollectorStub collector;
        collector.Script({c.status, c.status});
        auto logger = Logger::Builder("app", collector.Address(), dir.Path().string())
                          .setRetryPolicy(5ms, 300ms)
                          .build();
        logger->i("one", {{"n", "0"}});
        ASSERT_TRUE(logger->flushPosted(30s)) << c.status;
        EXPECT_EQ(logger->stats().posted, 1u);
        const auto gaps = GapsMs(collector.ArrivalTimes());
        ASSERT_EQ(gaps.size(), 2u) << c.status;
        for (const auto gap : gaps) EXPECT_GE(gap, c.leastFirstGapMs) << c.status;
        if (c.status == 503) {
            EXPECT_LT(gaps[0], 240) << "a busy collector is retried soon";
        }
    }
}

// A collector with a body limit: the batch halves on 413 and grows back a little at a time, so most
// posts go through instead of every other one being refused.
TEST(DeliveryRetry, A413HalvesTheBatchWhichGrowsBackGradually) {
    TempFolder dir;
    CollectorStub collector;
    collector.RefuseBodiesLargerThan(24 * 1024);
    constexpr uint64_t kEvents = 3000;
    SpoolEvents(dir.Path(), kEvents);
    auto logger = Logger::Builder("app", collector.Address(), dir.Path().string()).build();
    ASSERT_TRUE(logger->flushPosted(60s));
    EXPECT_EQ(logger->stats().rejected, 0u);
    std::size_t refused = 0;
    std::size_t accepted = 0;
    uint64_t lines = 0;
    for (const auto& body : collector.Bodies()) {
        if (body.size() > 24 * 1024) {
            ++refused;
        } else {
            ++accepted;
            lines += std::count(body.begin(), body.end(), '\n');
        }
    }
    EXPECT_GE(lines, kEvents);
    EXPECT_LT(refused * 3, accepted) << refused << " refused, " << accepted << " accepted";
}

TEST(DeliveryWire, ABatchStaysWithinItsByteBound) {
    TempFolder dir;
    SpoolEvents(dir.Path(), 400);
    for (const bool otlp : {false, true}) {
        CollectorStub collector(otlp);
        TempFolder copy;
        std::filesystem::copy(dir.Path(), copy.Path(), std::filesystem::copy_options::recursive);
        {
            auto logger = Logger::Builder("app", collector.Address(), copy.Path().string())
                              .setCompression(false)
                              .setBatchBytes(8 * 1024)
                              .build();
            ASSERT_TRUE(logger->flushPosted(60s));
            EXPECT_EQ(logger->stats().posted, 400u);
        }
        const auto bodies = collector.Bodies();
        EXPECT_GT(bodies.size(), 4u);
        for (const auto& body : bodies) EXPECT_LE(body.size(), 8u * 1024) << (otlp ? "otlp" : "ndjson");
    }
}

}  // namespace
