#include "tavrin2/Logger.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CollectorStub.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin2::Logger;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tavrin2-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

Poco::JSON::Object::Ptr ParseLine(const std::string& line) {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    return parser.parse(line).extract<Poco::JSON::Object::Ptr>();
}

// Reads the spool's events in order, each with the "userId" and "attributes" of its context line.
std::vector<Poco::JSON::Object::Ptr> ReadSpool(const fs::path& folder) {
    std::vector<Poco::JSON::Object::Ptr> records;
    std::map<int, Poco::JSON::Object::Ptr> contexts;
    std::ifstream in(folder / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto record = ParseLine(line);
        if (!record->has("seq")) {
            contexts[record->getValue<int>("context")] = record;
            continue;
        }
        const auto context = contexts.at(record->getValue<int>("context"));
        record->set("userId", context->get("userId"));
        record->set("attributes", context->getObject("attributes"));
        records.push_back(record);
    }
    return records;
}

std::vector<std::string> Keys(const Poco::JSON::Object::Ptr& object) {
    std::vector<std::string> keys;
    for (const auto& name : object->getNames()) keys.push_back(name);
    return keys;
}

using Names = std::vector<std::string>;

TEST(LoggerSpool, EachEventCarriesTheAttributesAndUserOfItsMoment) {
    TempDir dir;
    auto logger = Logger::Builder("meetings", "", (dir.Path() / "spool").string()).setLogLevel(7).build();
    ASSERT_TRUE(logger);
    const auto before = std::chrono::system_clock::now();
    logger->addAttribute("brand", "tz");
    logger->addAttribute("env", "real");
    logger->setUserId("u-1");
    logger->i("Started", {{"z", "last"}, {"a", "first \"quoted\"\n"}});
    logger->addAttribute("brand", "vb");  // replaced in place, keeps its position
    logger->addAttribute("cpu", "x86");
    EXPECT_TRUE(logger->removeAttribute("env"));
    EXPECT_FALSE(logger->removeAttribute("env"));
    EXPECT_FALSE(logger->addAttribute("", "ignored"));
    logger->setUserId("u-2");
    const std::map<std::string, std::string> fields{{"k", "v"}};
    logger->e("Failed", fields);
    ASSERT_TRUE(logger->flush(10s));
    logger.reset();

    const auto records = ReadSpool(dir.Path() / "spool");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Keys(records[0]),
              (Names{"app", "seq", "time", "level", "event", "context", "fields", "userId", "attributes"}));
    EXPECT_NE(records[0]->getValue<int>("context"), records[1]->getValue<int>("context"));
    EXPECT_EQ(records[0]->getValue<std::string>("app"), "meetings");
    EXPECT_EQ(records[0]->getValue<int>("seq"), 1);
    EXPECT_EQ(records[1]->getValue<int>("seq"), 2);
    const auto timeMs = records[0]->getValue<int64_t>("time");
    const auto beforeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(timeMs, beforeMs);
    EXPECT_LT(timeMs, beforeMs + 60000);

    EXPECT_EQ(records[0]->getValue<std::string>("event"), "Started");
    EXPECT_EQ(records[0]->getValue<int>("level"), 5);
    EXPECT_EQ(records[0]->getValue<std::string>("userId"), "u-1");
    const auto firstAttributes = records[0]->getObject("attributes");
    EXPECT_EQ(Keys(firstAttributes), (Names{"brand", "env"}));
    EXPECT_EQ(firstAttributes->getValue<std::string>("brand"), "tz");
    const auto firstFields = records[0]->getObject("fields");
    EXPECT_EQ(Keys(firstFields), (Names{"a", "z"}));
    EXPECT_EQ(firstFields->getValue<std::string>("a"), "first \"quoted\"\n");

    EXPECT_EQ(records[1]->getValue<int>("level"), 3);
    EXPECT_EQ(records[1]->getValue<std::string>("userId"), "u-2");
    const auto secondAttributes = records[1]->getObject("attributes");
    EXPECT_EQ(Keys(secondAttributes), (Names{"brand", "cpu"}));
    EXPECT_EQ(secondAttributes->getValue<std::string>("brand"), "vb");
}

TEST(LoggerSpool, SendFunctionsRecordTheirLevelAndTheLogLevelFilters) {
    TempDir dir;
    auto logger = Logger::Builder("app", "", dir.Path().string()).setLogLevel(4).build();
    logger->f("f", {});
    logger->e("e", {});
    logger->w("w", {});
    logger->i("i", {});
    logger->d("d", {});
    ASSERT_TRUE(logger->flush(10s));
    const auto stats = logger->stats();
    EXPECT_EQ(stats.accepted, 3u);
    EXPECT_EQ(stats.filtered, 2u);
    EXPECT_EQ(stats.spooled, 3u);

    const auto records = ReadSpool(dir.Path());
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& record : records)
        seen.emplace_back(record->getValue<std::string>("event"), record->getValue<int>("level"));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"f", 0}, {"e", 3}, {"w", 4}}));
}

TEST(LoggerSpool, DestroyingTheLoggerSpoolsEverythingQueued) {
    TempDir dir;
    constexpr int kEvents = 20000;
    {
        auto logger = Logger::Builder("app", "", dir.Path().string()).build();
        for (int n = 0; n < kEvents; ++n) logger->i("e", {{"n", std::to_string(n)}});
    }
    const auto records = ReadSpool(dir.Path());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kEvents));
    for (int n = 0; n < kEvents; ++n) {
        ASSERT_EQ(records[n]->getObject("fields")->getValue<std::string>("n"), std::to_string(n));
    }
}

TEST(LoggerQueue, EventsBeyondTheBoundAreDroppedAndCounted) {
    TempDir dir;
    CollectorStub collector;
    collector.Hold();
    auto logger =
        Logger::Builder("app", collector.Address(), dir.Path().string()).setQueueCapacity(4).build();
    logger->i("first", {});
    // The delivery thread is now stuck posting "first"; the queue alone takes the rest.
    ASSERT_TRUE(collector.WaitForRequests(1, 10s));
    for (int n = 0; n < 7; ++n) logger->i("more", {});
    EXPECT_EQ(logger->stats().dropped, 3u);
    collector.Release();
    ASSERT_TRUE(logger->flush(10s));
    const auto stats = logger->stats();
    EXPECT_EQ(stats.accepted, 5u);
    EXPECT_EQ(stats.spooled, 5u);
    EXPECT_EQ(ReadSpool(dir.Path()).size(), 5u);
}

struct PostCase {
    const char* name;
    std::deque<int> statuses;
    int attempts;
    std::size_t expectedRequests;
    uint64_t posted;
    uint64_t postFailed;
};

class LoggerPost : public testing::TestWithParam<PostCase> {};

TEST_P(LoggerPost, BatchIsRetriedWithBackOffThenAcceptedOrGivenUp) {
    const PostCase& c = GetParam();
    CollectorStub collector;
    collector.Script(c.statuses);
    auto logger = Logger::Builder("app", collector.Address(), "")
                      .setRetryPolicy(5ms, 20ms, c.attempts)
                      .setFlushTimeout(5s)
                      .build();
    logger->i("one", {{"n", "1"}});
    ASSERT_TRUE(collector.WaitForRequests(c.expectedRequests, 10s));
    for (int wait = 0; wait < 1000; ++wait) {
        const auto stats = logger->stats();
        if (stats.posted + stats.postFailed >= 1) break;
        std::this_thread::sleep_for(10ms);
    }
    const auto stats = logger->stats();
    EXPECT_EQ(stats.posted, c.posted);
    EXPECT_EQ(stats.postFailed, c.postFailed);
    logger.reset();

    const auto bodies = collector.Bodies();
    ASSERT_EQ(bodies.size(), c.expectedRequests);
    for (const auto& body : bodies) EXPECT_EQ(body, bodies.front());
    // The batch reads on its own: its context line comes first.
    std::vector<std::string> lines;
    std::istringstream body(bodies.front());
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ParseLine(lines[0])->getValue<int>("context"), 1);
    EXPECT_EQ(ParseLine(lines[1])->getValue<std::string>("event"), "one");
    EXPECT_EQ(ParseLine(lines[1])->getValue<int>("context"), 1);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LoggerPost,
                         testing::Values(PostCase{"AcceptedAtOnce", {}, 3, 1, 1, 0},
                                         PostCase{"AcceptedAfterTwoFailures", {503, 429, 200}, 5, 3, 1, 0},
                                         PostCase{
                                             "GivenUpAfterTheAttempts", {500, 500, 500, 500}, 3, 3, 0, 1},
                                         PostCase{"RejectedWithoutRetry", {400}, 5, 1, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerShutdown, DestroyIsBoundedWhileTheCollectorHangs) {
    CollectorStub collector;
    collector.Hold();
    auto logger =
        Logger::Builder("app", collector.Address(), "").setRequestTimeout(60s).setFlushTimeout(300ms).build();
    logger->i("stuck", {});
    ASSERT_TRUE(collector.WaitForRequests(1, 10s));
    const auto start = std::chrono::steady_clock::now();
    logger.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    collector.Release();
}

TEST(LoggerShutdown, CollectorAddressesOtherThanHttpAreNotUsed) {
    TempDir dir;
    const fs::path target = dir.Path() / "target";
    {
        auto logger =
            Logger::Builder("app", "file://" + target.string(), (dir.Path() / "spool").string()).build();
        logger->i("e", {});
        ASSERT_TRUE(logger->flush(10s));
        EXPECT_EQ(logger->stats().spooled, 1u);
    }
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
