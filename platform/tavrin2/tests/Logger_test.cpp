/*
 * Exercises Logger end to end. It covers spooling events to a file in a folder, accounting for
 * losses (queue bound, spool cap, failing writes, lines cut short), posting with retries to a
 * reference server or a stub collector, delivery after restarts and from shared spools, trimming,
 * and bounded shutdown. ReferenceServer wraps DevServer's events and OTLP routes.
 * ExpectEachOnceInOrder and ExpectEachOnceOrRecordedLost judge what the server received for one
 * instance. Several tests spawn TAVRIN2_SPOOL_CHILD and coordinate with it through marker files in
 * the spool folder (child.ready, child.go, child.posted, child.pid).
 */
#include "tavrin2/Logger.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CollectorStub.h"
#include "DevServer.h"
#include "os/FileIdentity.h"
#include "os/FileLock.h"
#include "os/Process.h"
#include "testing/FileSizeLimit.h"
#include "testing/Json.h"
#include "testing/SpoolReader.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin2::Logger;
using testsupport::FileSizeLimit;
using testsupport::ReadSpool;
using testsupport::ReadSpoolContents;
using testsupport::TempFolder;
using testsupport::WaitUntil;
using Names = std::vector<std::string>;

// Splits a body into lines. A last line without a terminator is still returned, and an empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The reference server on 127.0.0.1, its event intake as the collector.
class ReferenceServer {
public:
    // A server that fails to start is recorded as a non-fatal failure, and the test proceeds.
    ReferenceServer() : m_server("") { EXPECT_TRUE(m_server.Start()); }
    std::string EventsAddress() const { return m_server.BaseUrl() + m_server.Routes().eventsPath; }
    std::string OtlpAddress() const { return m_server.BaseUrl() + m_server.Routes().otlpLogsPath; }
    void SetFault(const DevFault& fault) { m_server.State().SetFault(DevEndpoint::Events, fault); }
    void ClearFaults() { m_server.State().ClearFaults(); }
    // The snapshot holds "events" and "drops" arrays, each entry tagged with its instance.
    Json::Value Received() { return m_server.State().Events().Snapshot(); }
    // The number of journal entries, used as the count of post attempts the server saw.
    std::size_t Attempts() { return m_server.State().Journal().size(); }

private:
    DevServer m_server;
};

// Each event of `instance` arrived once, numbered 1..count in order, with its field "n" = seq - 1.
void ExpectEachOnceInOrder(const Json::Value& received, const std::string& instance, uint64_t count) {
    // Sequence numbers are collected in arrival order, and each event's field "n" must be its seq
    // minus 1.
    std::vector<uint64_t> seqs;
    for (const auto& event : received["events"]) {
        if (event["instance"].asString() != instance) continue;
        seqs.push_back(event["seq"].asUInt64());
        EXPECT_EQ(event["fields"]["n"].asString(), std::to_string(seqs.back() - 1));
    }
    // An exact count of consecutive numbers from 1 rules out gaps, repeats and reordering.
    ASSERT_EQ(seqs.size(), count);
    for (uint64_t k = 0; k < count; ++k) ASSERT_EQ(seqs[k], k + 1);
}

// No event of `instance` arrived twice, and every one up to the last that arrived either arrived or
// is counted in a drop record the server received; returns the number that arrived.
std::size_t ExpectEachOnceOrRecordedLost(const Json::Value& received, const std::string& instance) {
    std::set<uint64_t> seqs;
    for (const auto& event : received["events"]) {
        if (event["instance"].asString() != instance) continue;
        // set::insert returns false for a seq already seen, which flags a duplicate delivery.
        EXPECT_TRUE(seqs.insert(event["seq"].asUInt64()).second) << "sent twice: " << event["seq"].asUInt64();
    }
    uint64_t dropped = 0;
    // Sums the drop counts of every drop record the server received for this instance.
    for (const auto& drop : received["drops"]) {
        if (drop["instance"].asString() == instance) dropped += drop["dropped"].asUInt64();
    }
    EXPECT_FALSE(seqs.empty());
    if (!seqs.empty()) {
        // Only events up to the highest arrived seq are accounted for. For example, arrivals
        // {1,2,5} with drop records totalling 2 give 3 + 2 = 5, which passes.
        EXPECT_EQ(seqs.size() + dropped, *seqs.rbegin()) << dropped << " recorded lost";
    }
    return seqs.size();
}

// Expects the spool to hold events from exactly one instance. It returns an empty string when
// there are none.
std::string OnlyInstance(const fs::path& spool) {
    std::set<std::string> instances;
    for (const auto& event : ReadSpool(spool)) instances.insert(event.instance);
    EXPECT_EQ(instances.size(), 1u);
    return instances.empty() ? std::string() : *instances.begin();
}

TEST(LoggerSpool, EachEventCarriesTheAttributesAndUserOfItsMoment) {
    TempFolder dir;
    // Level 7 lets both the info and the error event through.
    auto logger = Logger::Builder("meetings", "", (dir.Path() / "spool").string()).setLogLevel(7).build();
    ASSERT_TRUE(logger);
    const auto before = std::chrono::system_clock::now();
    logger->addAttribute("brand", "tz");
    logger->addAttribute("env", "real");
    logger->setUserId("u-1");
    logger->i("Started", {{"z", "last"}, {"a", "first \"quoted\"\n"}});
    logger->addAttribute("brand", "vb");  // replaced in place, keeps its position
    logger->addAttribute("cpu", "x86");
    // Removal reports true the first time and false once the key is gone, and an empty key is
    // refused.
    EXPECT_TRUE(logger->removeAttribute("env"));
    EXPECT_FALSE(logger->removeAttribute("env"));
    EXPECT_FALSE(logger->addAttribute("", "ignored"));
    logger->setUserId("u-2");
    const std::map<std::string, std::string> fields{{"k", "v"}};
    logger->e("Failed", fields);
    // flush waits until the queue is spooled; resetting the logger closes it before the file is
    // read.
    ASSERT_TRUE(logger->flush(10s));
    logger.reset();

    const auto contents = ReadSpoolContents(dir.Path() / "spool");
    ASSERT_EQ(contents.lines.size(), 4u);
    const auto head = testsupport::ExpectJson(contents.lines[1]);
    EXPECT_EQ(head.getMemberNames().size(), 8u);
    EXPECT_TRUE(contents.lines[1].starts_with("{\"app\":\"meetings\",\"instance\":\"")) << contents.lines[1];
    const auto& records = contents.events;
    ASSERT_EQ(records.size(), 2u);
    // The instance id is 32 characters and is shared by both events of one run.
    EXPECT_EQ(records[0].instance.size(), 32u);
    EXPECT_EQ(records[0].instance, records[1].instance);
    EXPECT_NE(records[0].context, records[1].context);
    EXPECT_EQ(records[0].seq, 1u);
    EXPECT_EQ(records[1].seq, 2u);
    // The event time in milliseconds must fall within a minute after the test began.
    const auto beforeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(records[0].time, beforeMs);
    EXPECT_LT(records[0].time, beforeMs + 60000);

    EXPECT_EQ(records[0].event, "Started");
    EXPECT_EQ(records[0].level, 5);
    EXPECT_EQ(records[0].userId, "u-1");
    // Keys keep their insertion order, and the first event still shows "env" because it was
    // removed only afterwards.
    EXPECT_EQ(records[0].attributeKeys, (Names{"brand", "env"}));
    EXPECT_EQ(records[0].attributes.at("brand"), "tz");
    // The quote and the newline in the value round-trip through escaping unchanged.
    EXPECT_EQ(records[0].fields,
              (std::map<std::string, std::string>{{"a", "first \"quoted\"\n"}, {"z", "last"}}));

    EXPECT_EQ(records[1].level, 3);
    EXPECT_EQ(records[1].userId, "u-2");
    EXPECT_EQ(records[1].attributeKeys, (Names{"brand", "cpu"}));
    EXPECT_EQ(records[1].attributes.at("brand"), "vb");
}

// The whole set in one step: keys not listed are gone, an empty key is left out, a repeated key keeps
// its first place and its last value; `send` keeps the static name and its level, and filters too.
TEST(LoggerSpool, SetAttributesReplacesTheWholeSetAndSendKeepsTheStaticName) {
    TempFolder dir;
    // Level 5 admits kWarning and filters kDebug, so only "Warned" reaches the spool.
    auto logger = Logger::Builder("meetings", "", (dir.Path() / "spool").string()).setLogLevel(5).build();
    ASSERT_TRUE(logger);
    logger->addAttribute("old", "gone");
    logger->setAttributes({{"brand", "tz"}, {"", "ignored"}, {"cpu", "x86"}, {"brand", "vb"}}, "u-9");
    logger->send(tavrin2::Level::kWarning, "Warned", {{"k", "v"}});
    logger->send(tavrin2::Level::kDebug, "Filtered", {});
    logger.reset();

    const auto records = ReadSpool(dir.Path() / "spool");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "Warned");
    // kWarning is recorded as level 4, the same number w uses.
    EXPECT_EQ(records[0].level, 4);
    EXPECT_EQ(records[0].userId, "u-9");
    EXPECT_EQ(records[0].attributeKeys, (Names{"brand", "cpu"}));
    EXPECT_EQ(records[0].attributes.at("brand"), "vb");
    EXPECT_EQ(records[0].fields, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(LoggerSpool, SendFunctionsRecordTheirLevelAndTheLogLevelFilters) {
    TempFolder dir;
    // Log level 4 admits f, e and w (levels 0, 3 and 4) and filters i and d.
    auto logger = Logger::Builder("app", "", dir.Path().string()).setLogLevel(4).build();
    logger->f("f", {});
    logger->e("e", {});
    logger->w("w", {});
    logger->i("i", {});
    logger->d("d", {});
    ASSERT_TRUE(logger->flush(10s));
    const auto stats = logger->stats();
    // Filtered events are counted separately and never count as accepted or spooled.
    EXPECT_EQ(stats.accepted, 3u);
    EXPECT_EQ(stats.filtered, 2u);
    EXPECT_EQ(stats.spooled, 3u);

    std::vector<std::pair<std::string, int>> seen;
    for (const auto& record : ReadSpool(dir.Path())) seen.emplace_back(record.event, record.level);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"f", 0}, {"e", 3}, {"w", 4}}));
}

TEST(LoggerSpool, DestroyingTheLoggerSpoolsEverythingQueued) {
    TempFolder dir;
    constexpr int kEvents = 20000;
    {
        // No flush is called; destroying the logger at the end of this scope must spool the whole
        // queue.
        auto logger = Logger::Builder("app", "", dir.Path().string()).build();
        for (int n = 0; n < kEvents; ++n) logger->i("e", {{"n", std::to_string(n)}});
    }
    const auto records = ReadSpool(dir.Path());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kEvents));
    // The events come back in the order they were sent.
    for (int n = 0; n < kEvents; ++n) ASSERT_EQ(records[n].fields.at("n"), std::to_string(n));
}

TEST(LoggerSpool, EachRunHasItsOwnInstanceAndNumbersInTheSharedSpool) {
    TempFolder dir;
    for (int run = 0; run < 2; ++run) {
        // Both runs write into the same folder, one after the other.
        auto logger = Logger::Builder("app", "", dir.Path().string()).build();
        logger->addAttribute("run", std::to_string(run));
        for (int n = 0; n < 3; ++n) logger->i("e", {});
    }
    const auto records = ReadSpool(dir.Path());
    ASSERT_EQ(records.size(), 6u);
    EXPECT_NE(records[0].instance, records[3].instance);
    for (int k = 0; k < 6; ++k) {
        // The seq restarts at 1 in each run, so index k maps to k % 3 + 1, for example 4 → 2.
        EXPECT_EQ(records[k].seq, static_cast<uint64_t>(k % 3 + 1));
        // Both runs number their first context 1; the run tells them apart.
        EXPECT_EQ(records[k].attributes.at("run"), std::to_string(k / 3));
    }
}

TEST(LoggerLosses, EventsBeyondTheQueueBoundAreCountedAndRecorded) {
    TempFolder dir;
    // With a capacity of 4, a blocked writer lets the queue take only a few of the 20 events that
    // follow.
    auto logger = Logger::Builder("app", "", dir.Path().string()).setQueueCapacity(4).build();
    logger->i("first", {});
    // The first event is spooled before the lock is taken, so it counts as accepted.
    ASSERT_TRUE(logger->flush(10s));
    {
        // Holding the spool's lock stops the writer at its next append; the queue alone takes the
        // rest, and the writer holds at most the one batch it took before it stopped.
        os::FileLock spoolLock((dir.Path() / "events.lock").string());
        ASSERT_TRUE(spoolLock.Lock());
        // These 20 sends run while the writer cannot append, so most of them overflow the bound.
        for (int n = 0; n < 20; ++n) logger->i("more", {});
        EXPECT_GT(logger->stats().dropped, 0u);
    }
    // The lock was released at the end of the scope above, so the writer can drain what the queue
    // kept.
    ASSERT_TRUE(logger->flush(10s));
    const auto stats = logger->stats();
    // 1 event before the lock plus 20 during it gives 21, each one either accepted or dropped.
    EXPECT_EQ(stats.accepted + stats.dropped, 21u);
    EXPECT_EQ(stats.spooled, stats.accepted);
    logger.reset();
    const auto contents = ReadSpoolContents(dir.Path());
    EXPECT_EQ(contents.events.size(), stats.accepted);
    // The drop records in the spool add up to exactly the logger's dropped count.
    EXPECT_EQ(contents.Dropped("queue full"), stats.dropped);
}

TEST(LoggerLosses, TheSpoolStaysWithinItsCapDroppingTheOldestLinesAndSaysSo) {
    TempFolder dir;
    constexpr uint64_t kCap = 64 * 1024;
    constexpr int kEvents = 3000;
    uint64_t capDropped = 0;
    {
        // A 64 KiB cap against 3000 events padded to over 100 bytes each forces the oldest lines
        // out repeatedly.
        auto logger = Logger::Builder("app", "", dir.Path().string()).setSpoolCap(kCap).build();
        for (int n = 0; n < kEvents; ++n) {
            // A new "block" value every 500 events writes a new context, so each trim must keep
            // the right context ahead of the events it keeps.
            if (n % 500 == 0) logger->addAttribute("block", std::to_string(n / 500));
            logger->i("e", {{"n", std::to_string(n)}, {"padding", std::string(100, 'p')}});
            if (n % 100 == 99) {
                // Every 100 events the spool is flushed, and the file must already be within the
                // cap.
                ASSERT_TRUE(logger->flush(10s));
                ASSERT_LE(fs::file_size(dir.Path() / "events.jsonl"), kCap);
            }
        }
        ASSERT_TRUE(logger->flush(10s));
        capDropped = logger->stats().capDropped;
    }
    const auto contents = ReadSpoolContents(dir.Path());
    ASSERT_FALSE(contents.events.empty());
    // The newest events survive, in order, each with the attributes of its moment.
    const int first = std::stoi(contents.events.front().fields.at("n"));
    EXPECT_EQ(contents.events.back().fields.at("n"), std::to_string(kEvents - 1));
    for (std::size_t k = 0; k < contents.events.size(); ++k) {
        // The survivors must be consecutive from the first: lines are removed only from the front.
        const int n = first + static_cast<int>(k);
        ASSERT_EQ(contents.events[k].fields.at("n"), std::to_string(n));
        // For example, n = 1234 must still show block "2", the context value in force when it was
        // sent.
        ASSERT_EQ(contents.events[k].attributes.at("block"), std::to_string(n / 500));
    }
    // Every event before the first survivor was lost to the cap. If the first survivor is n =
    // 2400, then 2400 were cap-dropped.
    EXPECT_EQ(capDropped, static_cast<uint64_t>(first));
    EXPECT_EQ(contents.Dropped("spool full"), capDropped);
}

TEST(LoggerLosses, AFailingSpoolWriteLeavesWholeLinesAndRecoversWithARecordAndTheContextAgain) {
    TempFolder dir;
    auto logger = Logger::Builder("app", "", dir.Path().string()).build();
    logger->addAttribute("phase", "before");
    logger->i("before", {});
    ASSERT_TRUE(logger->flush(10s));
    const auto sizeBefore = fs::file_size(dir.Path() / "events.jsonl");
    {
        // Room for part of a line only: the write is cut back.
        FileSizeLimit limit(sizeBefore + 60);
        logger->addAttribute("phase", "during");
        for (int n = 0; n < 5; ++n) logger->i("lost", {{"padding", std::string(200, 'p')}});
        ASSERT_TRUE(logger->flush(10s));
        // A failed write is truncated back, leaving the file exactly as it was before.
        EXPECT_EQ(fs::file_size(dir.Path() / "events.jsonl"), sizeBefore);
    }
    // All five events count as failed spool writes.
    EXPECT_EQ(logger->stats().spoolFailed, 5u);
    // The size limit ended with the scope, so this write succeeds.
    logger->i("after", {});
    ASSERT_TRUE(logger->flush(10s));
    logger.reset();

    const auto contents = ReadSpoolContents(dir.Path());
    ASSERT_EQ(contents.events.size(), 2u);
    EXPECT_EQ(contents.events[0].event, "before");
    EXPECT_EQ(contents.events[1].event, "after");
    // The context line of the failed writes is written again before the event that names it.
    EXPECT_EQ(contents.events[1].attributes.at("phase"), "during");
    // One drop record accounts for all five failed writes.
    EXPECT_EQ(contents.Dropped("spool write failed"), 5u);
}

TEST(LoggerLosses, ALineCutShortByACrashIsRemovedOnOpeningAndRecorded) {
    TempFolder dir;
    {
        auto logger = Logger::Builder("app", "", dir.Path().string()).build();
        logger->i("whole", {});
    }
    // A partial line with no terminator, as a process killed in mid-write would leave it.
    std::ofstream(dir.Path() / "events.jsonl", std::ios::app)
        << "{\"app\":\"app\",\"instance\":\"x\",\"seq\":9,\"ti";
    {
        // Opening the spool again must remove the partial line before appending "next" after it.
        auto logger = Logger::Builder("app", "", dir.Path().string()).build();
        logger->i("next", {});
    }
    const auto contents = ReadSpoolContents(dir.Path());
    ASSERT_EQ(contents.events.size(), 2u);
    EXPECT_EQ(contents.events[1].event, "next");
    EXPECT_EQ(contents.Dropped("incomplete line"), 1u);
}

// Another host sharing the folder, with its logger open, appends after a line that a third one,
// killed, left unfinished.
TEST(LoggerLosses, ALineCutShortWhileAnotherHostHasTheSpoolOpenIsRemovedBeforeItsNextLine) {
    TempFolder dir;
    // The child opens its logger on the same folder and signals readiness with child.ready.
    auto child = os::Process::Spawn(TAVRIN2_SPOOL_CHILD, {dir.Path().string(), "", "50", "append"});
    ASSERT_TRUE(child.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.Path() / "child.ready"); }, 60s));
    // The partial line goes in while the child has the spool open, standing in for a killed third
    // host.
    std::ofstream(dir.Path() / "events.jsonl", std::ios::app)
        << "{\"app\":\"child\",\"instance\":\"x\",\"context\":1,\"userId\":\"u\",\"attri";
    // child.go releases the child to append its events after the partial line.
    std::ofstream(dir.Path() / "child.go") << "go\n";
    ASSERT_TRUE(child.Wait(60000));
    EXPECT_EQ(child.ExitCode(), 0);
    const auto contents = ReadSpoolContents(dir.Path());
    EXPECT_EQ(contents.events.size(), 51u);
    // The cut line is removed once and recorded once, even though another logger had the file open
    // when it appeared.
    EXPECT_EQ(contents.Dropped("incomplete line"), 1u);
}

struct OutageCase {
    const char* name;
    DevFault fault;
};

class LoggerOutage : public testing::TestWithParam<OutageCase> {};

TEST_P(LoggerOutage, EveryEventArrivesOnceInOrderAfterTheCollectorComesBack) {
    TempFolder dir;
    ReferenceServer server;
    server.SetFault(GetParam().fault);
    constexpr uint64_t kEvents = 1200;  // more than one batch
    // Short retry waits keep many attempts within the test's time, and the 300 ms timeout makes
    // the delayed answers fail.
    auto logger = Logger::Builder("app", server.EventsAddress(), dir.Path().string())
                      .setRetryPolicy(5ms, 40ms)
                      .setRequestTimeout(300ms)
                      .build();
    for (uint64_t n = 0; n < kEvents; ++n) logger->i("e", {{"n", std::to_string(n)}});
    // flush only waits for spooling; posting is still blocked by the fault.
    ASSERT_TRUE(logger->flush(10s));
    // Down for longer than any fixed number of retries would last.
    ASSERT_TRUE(WaitUntil([&] { return server.Attempts() >= 12; }, 60s));
    // No event counts as posted while every attempt fails.
    EXPECT_EQ(logger->stats().posted, 0u);
    server.ClearFaults();
    // flushPosted waits until the spool has been posted in full.
    ASSERT_TRUE(logger->flushPosted(60s));
    EXPECT_EQ(logger->stats().posted, kEvents);
    // All 1200 events, over several batches, arrive exactly once and in order.
    ExpectEachOnceInOrder(server.Received(), OnlyInstance(dir.Path()), kEvents);
}

// Maps its arguments onto a DevFault for the events route, for use in the parameter table and in
// the trim tests.
DevFault Fault(int status, int delayMs, std::optional<int64_t> dropAfter, bool refuse) {
    DevFault fault;
    fault.status = status;
    fault.delayMs = delayMs;
    fault.dropAfterBytes = dropAfter;
    fault.refuse = refuse;
    return fault;
}

// The cases are a refused connection, a 503, a 403 (which is also retried until the collector
// returns), a connection dropped after 1000 body bytes, and an answer delayed 1000 ms, beyond the
// 300 ms request timeout.
INSTANTIATE_TEST_SUITE_P(Faults, LoggerOutage,
                         testing::Values(OutageCase{"Refused", Fault(0, 0, std::nullopt, true)},
                                         OutageCase{"ServerError", Fault(503, 0, std::nullopt, false)},
                                         OutageCase{"Forbidden", Fault(403, 0, std::nullopt, false)},
                                         OutageCase{"DroppedMidBody", Fault(0, 0, 1000, false)},
                                         OutageCase{"AnswerTooLate", Fault(0, 1000, std::nullopt, false)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerPost, BackOffDoublesUpToTheLongestWaitAndKeepsTrying) {
    TempFolder dir;
    CollectorStub collector;
    // Fourteen scripted 503 replies before success make 15 arrivals in all, and 14 gaps between
    // them.
    collector.Script(std::deque<int>(14, 503));
    auto logger =
        Logger::Builder("app", collector.Address(), dir.Path().string()).setRetryPolicy(10ms, 80ms).build();
    logger->i("one", {{"n", "0"}});
    ASSERT_TRUE(logger->flushPosted(30s));
    const auto times = collector.ArrivalTimes();
    ASSERT_EQ(times.size(), 15u);
    std::vector<int64_t> gapsMs;
    for (std::size_t k = 1; k < times.size(); ++k)
        gapsMs.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(times[k] - times[k - 1]).count());
    // Each wait is at least 80 % of 10 ms doubled per retry, up to the ceiling of 80 ms, which every
    // retry from the fourth on waits (only lower bounds: a loaded machine makes waits longer).
    for (std::size_t k = 0; k < gapsMs.size(); ++k) {
        // The wait is 10 ms shifted left by min(k, 4), capped at 80: k = 0..3 gives 10, 20, 40 and
        // 80, and k ≥ 4 gives min(80, 160) = 80. The bound wait * 4 / 5 - 1 is 7 ms for 10 and 63
        // ms for 80.
        const int64_t wait = std::min<int64_t>(80, int64_t{10} << std::min<std::size_t>(k, 4));
        EXPECT_GE(gapsMs[k], wait * 4 / 5 - 1) << "retry " << k + 1;
    }
    EXPECT_EQ(logger->stats().posted, 1u);
}

TEST(LoggerPost, AnEventTheCollectorRefusesIsFoundPassedOverCountedAndRecorded) {
    TempFolder dir;
    {
        // With an empty collector address this logger only spools, leaving three unposted events
        // for the next logger.
        auto spoolOnly = Logger::Builder("app", "", dir.Path().string()).build();
        spoolOnly->i("good", {{"n", "1"}});
        spoolOnly->i("poison", {{"n", "2"}});
        spoolOnly->i("good", {{"n", "3"}});
    }
    CollectorStub collector;
    collector.RefuseBodiesContaining("poison");
    auto logger =
        Logger::Builder("app", collector.Address(), dir.Path().string()).setRetryPolicy(5ms, 20ms).build();
    ASSERT_TRUE(logger->flushPosted(30s));
    // Exactly one event, the refused one, is counted as rejected.
    EXPECT_EQ(logger->stats().rejected, 1u);

    std::vector<std::string> delivered;
    bool dropRecordPosted = false;
    std::set<std::string> seen;
    for (const auto& body : collector.Bodies()) {
        // Bodies the stub refused are skipped; only accepted bodies count as delivered.
        if (body.find("poison") != std::string::npos) continue;
        for (const auto& line : Lines(body)) {
            const auto value = testsupport::ExpectJson(line);
            // The same line may arrive in more than one accepted body, so only its first arrival
            // is counted.
            if (value.isMember("seq") && seen.insert(line).second)
                delivered.push_back(value["fields"]["n"].asString());
            // A drop record with the rejection reason must also reach the collector.
            if (value["reason"].asString() == "rejected by the collector") dropRecordPosted = true;
        }
    }
    EXPECT_EQ(delivered, (Names{"1", "3"}));
    EXPECT_TRUE(dropRecordPosted);
    logger.reset();
    // The rejection is recorded in the spool as well, as one dropped event.
    EXPECT_EQ(ReadSpoolContents(dir.Path()).Dropped("rejected by the collector"), 1u);
}

TEST(LoggerPost, OtlpBatchesPassTheReferenceServersStructureCheck) {
    TempFolder dir;
    ReferenceServer server;
    // An OTLP address makes the logger send OTLP, which the server checks for structure before
    // recording each event.
    auto logger = Logger::Builder("meetings", server.OtlpAddress(), dir.Path().string()).build();
    logger->addAttribute("cpu", "Test CPU");
    logger->addAttribute("DeviceModel1", "LENOVO X1");
    logger->addAttribute("brand", "tz");
    logger->setUserId("u-1");
    logger->i("PARLOSTATISTICS-FeatureClick", {{"n", "0"}, {"feature", "mute"}});
    logger->w("Warned", {{"n", "1"}});
    ASSERT_TRUE(logger->flushPosted(30s));
    const auto received = server.Received();
    // Both records pass the structure check, and the server decodes them into its own event form.
    ASSERT_EQ(received["events"].size(), 2u);
    const auto& event = received["events"][0];
    EXPECT_EQ(event["format"].asString(), "otlp");
    EXPECT_EQ(event["event"].asString(), "PARLOSTATISTICS-FeatureClick");
    EXPECT_EQ(event["severityNumber"].asInt(), 9);
    EXPECT_EQ(event["fields"]["feature"].asString(), "mute");
    EXPECT_EQ(event["userId"].asString(), "u-1");
    const auto& attributes = event["attributes"];
    EXPECT_EQ(attributes["service.name"].asString(), "meetings");
    EXPECT_EQ(attributes["host.cpu.model.name"].asString(), "Test CPU");
    EXPECT_EQ(attributes["device.model.name"].asString(), "LENOVO X1");
    EXPECT_EQ(attributes["kestrel.brand"].asString(), "tz");
    // os.type is expected to be "linux" on the machine running the test; host.arch and os.version
    // need only be filled in.
    EXPECT_EQ(attributes["os.type"].asString(), "linux");
    EXPECT_FALSE(attributes["host.arch"].asString().empty());
    EXPECT_FALSE(attributes["os.version"].asString().empty());
    // The warning arrives at severity number 13.
    EXPECT_EQ(received["events"][1]["severityNumber"].asInt(), 13);
}

// A host killed between spooling and posting (here with a post in flight that the server keeps):
// the next run of the host posts what the dead one left, and the server keeps each event once.
TEST(LoggerRestart, AHostKilledBeforeItsPostsEndLosesNothingAndDoublesNothing) {
    TempFolder dir;
    ReferenceServer server;
    DevFault slow;
    // A 400 ms delay keeps the child's first post in flight long enough to kill the child during
    // it.
    slow.delayMs = 400;
    server.SetFault(slow);
    constexpr uint64_t kEvents = 800;
    // The child spools 800 events for the server and signals with child.ready.
    auto child = os::Process::Spawn(TAVRIN2_SPOOL_CHILD,
                                    {dir.Path().string(), server.EventsAddress(), std::to_string(kEvents)});
    ASSERT_TRUE(child.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.Path() / "child.ready"); }, 60s));
    // At least one post has reached the server before the child is terminated.
    ASSERT_TRUE(WaitUntil([&] { return server.Attempts() >= 1; }, 20s));
    ASSERT_TRUE(child.Terminate());
    ASSERT_TRUE(child.Wait(10000));
    server.ClearFaults();
    // A new logger with a different app name posts what the dead child left in the spool.
    auto logger = Logger::Builder("host", server.EventsAddress(), dir.Path().string()).build();
    ASSERT_TRUE(logger->flushPosted(60s));
    logger.reset();
    const auto received = server.Received();
    // The post that was in flight at the kill must not produce a second copy of any event.
    ExpectEachOnceInOrder(received, OnlyInstance(dir.Path()), kEvents);
    // Every event keeps the child's context (its "host" attribute and user), not this logger's.
    for (const auto& event : received["events"]) {
        EXPECT_EQ(event["attributes"]["host"].asString(), "child");
        EXPECT_EQ(event["userId"].asString(), "u-child");
    }
}

// Two hosts (here two loggers) share a spool: their lines never mix within a line, one of them posts
// for both, and the server gets each event once.
TEST(LoggerRestart, TwoLoggersSharingASpoolDeliverEveryEventOnce) {
    TempFolder dir;
    ReferenceServer server;
    constexpr uint64_t kEvents = 700;
    std::vector<std::unique_ptr<Logger>> loggers;
    for (int k = 0; k < 2; ++k) {
        loggers.push_back(Logger::Builder("app", server.EventsAddress(), dir.Path().string())
                              .setRetryPolicy(5ms, 40ms)
                              .build());
    }
    // Each logger is driven from its own thread, so appends from both race on the one spool file.
    std::vector<std::thread> senders;
    for (auto& logger : loggers) {
        senders.emplace_back([&logger] {
            for (uint64_t n = 0; n < kEvents; ++n) logger->i("e", {{"n", std::to_string(n)}});
        });
    }
    for (auto& sender : senders) sender.join();
    // Each logger must see the shared spool fully posted before both are destroyed.
    for (auto& logger : loggers) ASSERT_TRUE(logger->flushPosted(60s));
    loggers.clear();

    std::set<std::string> instances;
    for (const auto& event : ReadSpool(dir.Path())) instances.insert(event.instance);
    // The spool shows exactly two instances, one per logger.
    ASSERT_EQ(instances.size(), 2u);
    const auto received = server.Received();
    for (const auto& instance : instances) ExpectEachOnceInOrder(received, instance, kEvents);
}

// Making room replaces the spool file and moves the cursor's base; a cursor that cannot be written
// then must neither skip unposted lines nor send posted ones again.
TEST(LoggerTrim, ACursorThatCannotBeWrittenLeavesNoEventSkippedRepeatedOrUnrecorded) {
    TempFolder dir;
    ReferenceServer server;
    auto logger = Logger::Builder("app", server.EventsAddress(), dir.Path().string())
                      .setSpoolCap(64 * 1024)
                      .setRetryPolicy(5ms, 40ms)
                      .setRequestTimeout(300ms)
                      .build();
    uint64_t n = 0;
    for (; n < 100; ++n) logger->i("e", {{"n", std::to_string(n)}});
    ASSERT_TRUE(logger->flushPosted(30s));
    // A backlog builds up while every write of the cursor fails.
    server.SetFault(Fault(0, 0, std::nullopt, true));
    // A directory at the cursor's temporary name makes every cursor write fail for as long as it
    // exists.
    fs::create_directory(dir.Path() / "events.cursor.tmp");
    // A thousand events padded with 200 bytes exceed the 64 KiB cap, so trims happen while the
    // cursor cannot be saved.
    for (; n < 1100; ++n) logger->i("e", {{"n", std::to_string(n)}, {"padding", std::string(200, 'p')}});
    ASSERT_TRUE(logger->flush(10s));
    fs::remove(dir.Path() / "events.cursor.tmp");
    server.ClearFaults();
    // One more event after recovery; n++ makes n 1101, the total number sent.
    logger->i("e", {{"n", std::to_string(n++)}});
    ASSERT_TRUE(logger->flushPosted(60s));
    const auto stats = logger->stats();
    logger.reset();
    const auto received = server.Received();
    const auto arrived = ExpectEachOnceOrRecordedLost(received, OnlyInstance(dir.Path()));
    EXPECT_EQ(arrived, stats.posted);
    // Every event sent is exactly one of posted, cap-dropped or failed to spool, with a total of
    // 1101.
    EXPECT_EQ(stats.posted + stats.capDropped + stats.spoolFailed, n);
}

struct KillCase {
    const char* name;
    // What strace does to the child's rename of a new spool file over "events.jsonl".
    const char* inject;
    // If true, the test kills the child itself once the file's identity has changed.
    bool killAfterTheRename;  // the test kills the child while the finished rename is held back
};

class LoggerTrimKill : public testing::TestWithParam<KillCase> {};

// The host is killed (SIGKILL) at the moment its spool file is replaced by one with the oldest lines
// removed, on either side of the rename, with unposted lines in the spool. The next host posts every
// event once, or a drop record says it was lost.
TEST_P(LoggerTrimKill, NoEventIsSkippedOrRepeatedAndEveryLossIsRecorded) {
    TempFolder dir;
    ReferenceServer server;
    // The spool file's path; the trimmed copy is written beside it with ".tmp" appended.
    const std::string lines = (dir.Path() / "events.jsonl").string();
    // The rename is the only call naming the new file's temporary name that strace sees.
    auto child = os::Process::Spawn(
        "/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-P", lines + ".tmp", "-e",
                            "trace=rename,renameat,renameat2", "-e", GetParam().inject, TAVRIN2_SPOOL_CHILD,
                            dir.Path().string(), server.EventsAddress(), "1000", "trim"});
    ASSERT_TRUE(child.IsValid());
    // child.posted shows that the child has already posted a first part of its events.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.Path() / "child.posted"); }, 60s));
    // From here the server refuses, so the child's later lines stay unposted in the spool.
    server.SetFault(Fault(0, 0, std::nullopt, true));
    // The file's identity before the trim; a change means the rename has happened.
    const auto original = os::IdentityOf(lines);
    std::ofstream(dir.Path() / "child.go") << "go\n";
    if (GetParam().killAfterTheRename) {
        ASSERT_TRUE(WaitUntil([&] { return os::IdentityOf(lines) != original; }, 60s));
        // child.pid holds the child's own process id, not strace's, and that is the process that
        // gets killed.
        std::ifstream pidFile(dir.Path() / "child.pid");
        int pid = 0;
        ASSERT_TRUE(pidFile >> pid);
        ASSERT_TRUE(os::Process::Open(pid).Terminate());
    }
    ASSERT_TRUE(child.Wait(60000));
    EXPECT_FALSE(fs::exists(dir.Path() / "child.ready")) << "the child was not killed at the rename";
    server.ClearFaults();

    // A fresh logger on the same folder must post what the killed child left.
    auto logger = Logger::Builder("host", server.EventsAddress(), dir.Path().string()).build();
    ASSERT_TRUE(logger->flushPosted(60s));
    logger.reset();
    const auto received = server.Received();
    std::string instance;
    // The instance is taken from the last received event; all are expected to come from the child.
    for (const auto& event : received["events"]) instance = event["instance"].asString();
    // More than 100 events arrived, and every gap is covered by a drop record.
    EXPECT_GT(ExpectEachOnceOrRecordedLost(received, instance), 100u);
}

INSTANTIATE_TEST_SUITE_P(
    AroundTheRename, LoggerTrimKill,
    testing::Values(KillCase{"Before", "inject=rename,renameat,renameat2:signal=KILL:when=1", false},
                    KillCase{"After", "inject=rename,renameat,renameat2:delay_exit=5000000:when=1", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerTrim, OnlyTheContextsThatUnpostedEventsNameAreCarried) {
    TempFolder dir;
    ReferenceServer server;
    std::set<std::string> ended;
    // Four short runs, each fully posted, leave four instances whose events need nothing carried.
    for (int run = 0; run < 4; ++run) {
        auto logger = Logger::Builder("app", server.EventsAddress(), dir.Path().string())
                          .setSpoolCap(64 * 1024)
                          .build();
        logger->addAttribute("run", std::to_string(run));
        logger->i("e", {{"n", "0"}});
        ASSERT_TRUE(logger->flushPosted(30s));
    }
    // The four ended instances, read from the spool before any trimming.
    for (const auto& event : ReadSpool(dir.Path())) ended.insert(event.instance);
    ASSERT_EQ(ended.size(), 4u);
    auto logger =
        Logger::Builder("app", server.EventsAddress(), dir.Path().string()).setSpoolCap(64 * 1024).build();
    logger->addAttribute("run", "last");
    // A thousand padded events against a 64 KiB cap force trims, with posting completed every 100
    // events.
    for (int n = 0; n < 1000; ++n) {
        logger->i("e", {{"n", std::to_string(n)}, {"padding", std::string(200, 'p')}});
        if (n % 100 == 99) {
            ASSERT_TRUE(logger->flushPosted(30s));
        }
    }
    ASSERT_TRUE(logger->flushPosted(30s));
    EXPECT_GT(logger->stats().posted, 0u);
    logger.reset();
    // Every event still in the spool follows the context it names (checked by the reader).
    const auto contents = ReadSpoolContents(dir.Path());
    ASSERT_FALSE(contents.events.empty());
    // No remaining line, context or otherwise, belongs to an ended run, since none of their events
    // was still unposted.
    for (const auto& line : contents.lines) {
        const auto value = testsupport::ExpectJson(line);
        EXPECT_EQ(ended.count(value["instance"].asString()), 0u) << line;
    }
}

// Events whose post is in flight while making room removes them are counted once: as lost.
TEST(LoggerTrim, EventsRemovedWhilePostedAreCountedOnceAndTheCursorStaysOnALineStart) {
    TempFolder dir;
    CollectorStub collector;
    // The stub keeps requests open until Release, so the first post stays in flight.
    collector.Hold();
    auto logger = Logger::Builder("app", collector.Address(), dir.Path().string())
                      .setSpoolCap(64 * 1024)
                      .setRequestTimeout(60s)
                      .build();
    uint64_t n = 0;
    for (; n < 100; ++n) logger->i("e", {{"n", std::to_string(n)}});
    // One post is in flight before the large batch of events that forces trimming.
    ASSERT_TRUE(collector.WaitForRequests(1, 10s));
    for (; n < 600; ++n) logger->i("e", {{"n", std::to_string(n)}, {"padding", std::string(200, 'p')}});
    ASSERT_TRUE(logger->flush(10s));
    // Trimming removed lines, some of which the held post may contain.
    ASSERT_GT(logger->stats().capDropped, 0u);
    collector.Release();
    ASSERT_TRUE(logger->flushPosted(60s));
    const auto stats = logger->stats();
    // Each of the 600 events counts once, either as posted or as cap-dropped, never as both.
    EXPECT_EQ(stats.posted + stats.capDropped, n);
    // Each posted line is a whole one: the cursor never lands inside a line.
    for (const auto& body : collector.Bodies()) {
        // Every posted line parses as a JSON object, so no post began in the middle of a line.
        for (const auto& line : Lines(body)) EXPECT_TRUE(testsupport::ExpectJson(line).isObject()) << line;
    }
}

// Others may read the spool folder; the copy made while making room is the user's alone throughout.
TEST(LoggerTrim, TheTrimmedCopyIsOwnerOnlyFromTheStart) {
    TempFolder dir;
    // A umask of 022 would normally leave new files readable by group and others, so it tests
    // whether the copy restricts its own permissions.
    const mode_t savedMask = ::umask(022);
    const fs::path copy = dir.Path() / "events.jsonl.tmp";
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::atomic<int> open{0};
    std::thread watcher([&] {
        while (!done) {
            std::error_code error;
            const auto permissions = fs::status(copy, error).permissions();
            // Skips the moments when the copy does not exist.
            if (error || permissions == fs::perms::unknown) continue;
            ++seen;
            if ((permissions & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) ++open;
        }
    });
    {
        // 12000 events of about 1 KB exceed the 4 MiB cap several times, so the copy is created
        // many times.
        auto logger = Logger::Builder("app", "", dir.Path().string()).setSpoolCap(4 << 20).build();
        for (int n = 0; n < 12000; ++n) logger->i("e", {{"padding", std::string(1000, 'p')}});
        ASSERT_TRUE(logger->flush(60s));
        EXPECT_GT(logger->stats().capDropped, 0u);
    }
    done = true;
    watcher.join();
    ::umask(savedMask);
    // The watcher must have seen the copy at least once for the zero count of open copies to mean
    // anything.
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(open.load(), 0);
}

TEST(LoggerShutdown, DestroyIsBoundedWhileTheCollectorHangs) {
    TempFolder dir;
    CollectorStub collector;
    // The collector holds the request, and the 60 s request timeout would keep the post hanging.
    collector.Hold();
    auto logger = Logger::Builder("app", collector.Address(), dir.Path().string())
                      .setRequestTimeout(60s)
                      .setFlushTimeout(300ms)
                      .build();
    logger->i("stuck", {});
    ASSERT_TRUE(collector.WaitForRequests(1, 10s));
    const auto start = std::chrono::steady_clock::now();
    // The 300 ms flush timeout, not the request timeout, bounds how long destruction waits.
    logger.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Releasing the held request only after the logger is gone means the post never completed, so
    // the event stays unposted.
    collector.Release();
    // Still in the spool for the next run.
    EXPECT_EQ(ReadSpool(dir.Path()).size(), 1u);
}

TEST(LoggerShutdown, CollectorAddressesOtherThanHttpAreNotUsed) {
    TempFolder dir;
    const fs::path target = dir.Path() / "target";
    {
        auto logger =
            Logger::Builder("app", "file://" + target.string(), (dir.Path() / "spool").string()).build();
        logger->i("e", {});
        ASSERT_TRUE(logger->flush(10s));
        EXPECT_EQ(logger->stats().spooled, 1u);
        // flushPosted reports false because nothing can be posted.
        EXPECT_FALSE(logger->flushPosted(0ms));
    }
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
