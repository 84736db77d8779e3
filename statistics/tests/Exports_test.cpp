/*
 * Drives the exported C interface end to end: refusals before Initialize and before sign-in,
 * argument checks, the fields and attributes each event carries, replacement of the object by a
 * second Initialize, bounded shutdown while another process holds the spool lock, delivery to a
 * collector, and destruction while watchers and senders are busy. Every test works through the one
 * process-wide object, so each fixture's TearDown destroys it. Results are read back from the
 * spool file after DestoryParloStatistics has flushed it, or from the dev server's recorded
 * events.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DevServer.h"
#include "ParloStatisticsApi.h"
#include "os/FileLock.h"
#include "os/Process.h"
#include "testing/PrivateNetns.h"
#include "testing/SpoolReader.h"
#include "testing/TempFolder.h"

namespace {

using testsupport::ReadSpool;
using testsupport::TempFolder;
using Fields = std::map<std::string, std::string>;

constexpr auto kTz = Parlo_Statistics_Brand_Tz;
constexpr auto kReal = Parlo_Statistics_Env_Real;
const auto kOneToOne = Parlo_Statistics_RoomType_1v1;
const auto kOneToMany = Parlo_Statistics_RoomType_1vn;
// Cast past the enum's last value to get an out-of-range room type; FeatureClick accepts it and
// reports "unknown", while the room-bound events refuse it.
const auto kRoomTypeTwo = static_cast<Parlo_Statistics_RoomType>(2);

// Each test owns the process's statistics object and destroys it at the end.
class Statistics : public testing::Test {
protected:
    // Runs even when an assertion ends the test early, so no test inherits a signed-in object;
    // calling it with no object present is allowed, as the double destroy at the end of the first
    // test shows.
    void TearDown() override { DestoryParloStatistics(); }

    // Stores the spool path for the later ReadSpool calls; the empty collector string leaves the
    // spool as the only destination.
    int Init(const TempFolder& dir) {
        m_spool = dir.Path().string();
        return Initialize(Parlo_Statistics_Brand_Gov, Parlo_Statistics_Env_Alpha, "5.2", "5.2.0.7", "client",
                          "sdk", "", m_spool.c_str(), "meetings");
    }
    int SignIn() { return UserLogin("loc", "dom-id", "dom", "u-1", "Ada"); }

    TempFolder m_dir;
    std::string m_spool;
};

struct InitCase {
    const char* name;
    int32_t brand;
    int32_t env;
    int nullString;  // index of the string passed as null, or -1
};

class InitializeRefusal : public testing::TestWithParam<InitCase> {
protected:
    void TearDown() override { DestoryParloStatistics(); }

    // Initialize with the case's arguments and the spool folder `spool`.
    static int InitializeAsTheCase(const std::string& spool) {
        const InitCase& c = GetParam();
        std::vector<const char*> texts = {"5.2", "5.2.0.7", "client", "sdk", "", spool.c_str(), "meetings"};
        // The index follows the order of the seven strings in Initialize, so 4 nulls the collector
        // and 5 the spool folder.
        if (c.nullString >= 0) texts[c.nullString] = nullptr;
        return Initialize(static_cast<Parlo_Statistics_Brand>(c.brand),
                          static_cast<Parlo_Statistics_Env>(c.env), texts[0], texts[1], texts[2], texts[3],
                          texts[4], texts[5], texts[6]);
    }
};

TEST_P(InitializeRefusal, IsRefusedAndCreatesNothing) {
    TempFolder dir;
    // A refused Initialize creates no object, so the sign-in that follows is refused too.
    EXPECT_EQ(InitializeAsTheCase(dir.Path().string()), 0);
    EXPECT_EQ(UserLogin("loc", "dom-id", "dom", "u-1", "Ada"), 0);
}

// A refused second call leaves the object in place signed in and sending, in the same run.
TEST_P(InitializeRefusal, LeavesTheCurrentObjectWorking) {
    TempFolder dir;
    const std::string spool = dir.Path().string();
    ASSERT_EQ(Initialize(Parlo_Statistics_Brand_Gov, Parlo_Statistics_Env_Alpha, "5.2", "5.2.0.7", "client",
                         "sdk", "", spool.c_str(), "meetings"),
              1);
    ASSERT_EQ(UserLogin("loc", "dom-id", "dom", "u-1", "Ada"), 1);
    TempFolder other;
    const std::string otherSpool = other.Path().string();
    // The refused call names a different spool folder, so any object it created would leave lines
    // there, which the last check rules out.
    ASSERT_EQ(InitializeAsTheCase(otherSpool), 0);
    EXPECT_EQ(FeatureClick("after", "", "", kOneToOne), 1);
    DestoryParloStatistics();

    const auto events = ReadSpool(spool);
    // The sign-in and the click; equal instance values show both came from the same object.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].instance, events[0].instance);
    EXPECT_EQ(events[1].fields.at("feature"), "after");
    EXPECT_TRUE(ReadSpool(otherSpool).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, InitializeRefusal,
    testing::Values(InitCase{"Brand4", 4, 0, -1}, InitCase{"BrandNegative", -1, 0, -1},
                    InitCase{"Env3", 0, 3, -1}, InitCase{"NullClientVersion", 0, 0, 0},
                    InitCase{"NullFullVersion", 0, 0, 1}, InitCase{"NullClientId", 0, 0, 2},
                    InitCase{"NullSdkVersion", 0, 0, 3}, InitCase{"NullCollector", 0, 0, 4},
                    InitCase{"NullSpoolFolder", 0, 0, 5}, InitCase{"NullAppId", 0, 0, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Statistics, EverythingIsRefusedBeforeInitializeAndEventsBeforeSignIn) {
    EXPECT_EQ(SignIn(), 0);
    EXPECT_EQ(FeatureClick("f", "r", "c", kOneToOne), 0);
    EXPECT_EQ(ConferenceStart("r", "c", kOneToOne), 0);
    EXPECT_EQ(VoipDeviceOpen("mic", "usb", "r", "c", kOneToOne), 0);
    EXPECT_EQ(ShareDocChange("pdf", "r", "c", kOneToOne), 0);

    ASSERT_EQ(Init(m_dir), 1);
    EXPECT_EQ(FeatureClick("f", "r", "c", kOneToOne), 0);
    // A null domainId refuses the call outright.
    EXPECT_EQ(UserLogin("loc", nullptr, "dom", "u-1", "Ada"), 0);
    // Carried out but not signed in while userName is empty; likewise below with userId empty, so
    // the event after each stays refused.
    EXPECT_EQ(UserLogin("loc", "dom-id", "dom", "u-1", ""), 1);
    EXPECT_EQ(FeatureClick("f", "r", "c", kOneToOne), 0);
    EXPECT_EQ(UserLogin("loc", "dom-id", "dom", "", "Ada"), 1);
    EXPECT_EQ(ConferenceStart("r", "c", kOneToOne), 0);
    EXPECT_EQ(SignIn(), 1);
    EXPECT_EQ(FeatureClick("f", "r", "c", kOneToOne), 1);

    DestoryParloStatistics();
    // Refused again once the object is gone, and a second destroy with nothing present still
    // returns.
    EXPECT_EQ(FeatureClick("f", "r", "c", kOneToOne), 0);
    DestoryParloStatistics();
}

struct CallCase {
    const char* name;
    std::function<int()> call;
    int expected;
};

class SignedInCall : public Statistics, public testing::WithParamInterface<CallCase> {};

TEST_P(SignedInCall, IsCarriedOutOrRefused) {
    ASSERT_EQ(Init(m_dir), 1);
    ASSERT_EQ(SignIn(), 1);
    EXPECT_EQ(GetParam().call(), GetParam().expected);
}

// As the cases show, room type 2 is refused by the three room-bound events but accepted by
// FeatureClick, a null descriptive string or a null room string of ConferenceStart refuses the
// call, and empty strings pass.
INSTANTIATE_TEST_SUITE_P(
    Calls, SignedInCall,
    testing::Values(
        CallCase{"FeatureNull", [] { return FeatureClick(nullptr, "r", "c", kOneToOne); }, 0},
        CallCase{"FeatureRoomNull", [] { return FeatureClick("f", nullptr, nullptr, kOneToOne); }, 1},
        CallCase{"FeatureRoomTypeTwo", [] { return FeatureClick("f", "r", "c", kRoomTypeTwo); }, 1},
        CallCase{"ConferenceRoomTypeTwo", [] { return ConferenceStart("r", "c", kRoomTypeTwo); }, 0},
        CallCase{"ConferenceNullRoom", [] { return ConferenceStart(nullptr, "c", kOneToOne); }, 0},
        CallCase{"ConferenceNullConference", [] { return ConferenceStart("r", nullptr, kOneToOne); }, 0},
        CallCase{"VoipRoomTypeTwo", [] { return VoipDeviceOpen("mic", "usb", "r", "c", kRoomTypeTwo); }, 0},
        CallCase{"VoipNullDevice", [] { return VoipDeviceOpen(nullptr, "usb", "r", "c", kOneToOne); }, 0},
        CallCase{"VoipNullDeviceType", [] { return VoipDeviceOpen("mic", nullptr, "r", "c", kOneToOne); }, 0},
        CallCase{"ShareRoomTypeTwo", [] { return ShareDocChange("pdf", "r", "c", kRoomTypeTwo); }, 0},
        CallCase{"ShareNullDocType", [] { return ShareDocChange(nullptr, "r", "c", kOneToOne); }, 0},
        CallCase{"ShareEmptyStrings", [] { return ShareDocChange("", "", "", kOneToMany); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Statistics, EventsCarryTheirFieldsAndTheTimeInSeconds) {
    ASSERT_EQ(Init(m_dir), 1);
    // Taken after Initialize and before the first event, so every event timestamp, in whole
    // seconds, must fall between this and `after`.
    const long long before = std::time(nullptr);
    ASSERT_EQ(SignIn(), 1);
    ASSERT_EQ(FeatureClick("chat", "", "conf-1", kOneToOne), 1);
    ASSERT_EQ(FeatureClick("chat", "room-1", nullptr, kOneToOne), 1);
    ASSERT_EQ(FeatureClick("share", "room-1", "conf-1", kRoomTypeTwo), 1);
    ASSERT_EQ(ConferenceStart("room-1", "conf-1", kOneToMany), 1);
    ASSERT_EQ(VoipDeviceOpen("Headset", "usb", "room-1", "conf-1", kOneToOne), 1);
    ASSERT_EQ(ShareDocChange("pdf", "room-1", "conf-1", kOneToMany), 1);
    DestoryParloStatistics();
    const long long after = std::time(nullptr);

    // The first two clicks lack a room or a conference, so they carry only `feature`; the third
    // has both and carries the room fields with "unknown" for type 2. The login carries nothing
    // but the timestamp, and ShareDocChange is filed as ShareDoc.
    const std::vector<std::pair<std::string, Fields>> expected = {
        {"PARLOSTATISTICS-UserLogin", {}},
        {"PARLOSTATISTICS-FeatureClick", {{"feature", "chat"}}},
        {"PARLOSTATISTICS-FeatureClick", {{"feature", "chat"}}},
        {"PARLOSTATISTICS-FeatureClick",
         {{"feature", "share"}, {"roomId", "room-1"}, {"conferenceId", "conf-1"}, {"roomType", "unknown"}}},
        {"PARLOSTATISTICS-ConferenceStart",
         {{"roomId", "room-1"}, {"conferenceId", "conf-1"}, {"roomType", "1vn"}}},
        {"PARLOSTATISTICS-VoipDeviceOpen",
         {{"clientDevice", "Headset"},
          {"clientDeviceType", "usb"},
          {"roomId", "room-1"},
          {"conferenceId", "conf-1"},
          {"roomType", "1v1"}}},
        {"PARLOSTATISTICS-ShareDoc",
         {{"docType", "pdf"}, {"roomId", "room-1"}, {"conferenceId", "conf-1"}, {"roomType", "1vn"}}},
    };
    const auto events = ReadSpool(m_spool);
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(events[k].event, expected[k].first);
        // Level 5 is information in SendAtLevel's numbering.
        EXPECT_EQ(events[k].level, 5);
        Fields fields = events[k].fields;
        ASSERT_TRUE(fields.contains("timestamp"));
        const std::string timestamp = fields.at("timestamp");
        fields.erase("timestamp");
        EXPECT_EQ(fields, expected[k].second);
        // Digits only, so the value is a count of seconds comparable with std::time, not a
        // formatted date.
        ASSERT_EQ(timestamp.find_first_not_of("0123456789"), std::string::npos) << timestamp;
        EXPECT_GE(std::stoll(timestamp), before);
        EXPECT_LE(std::stoll(timestamp), after);
        EXPECT_EQ(events[k].userId, "u-1");
        EXPECT_EQ(events[k].attributes.at("brand"), "gov");
        EXPECT_EQ(events[k].attributes.at("env"), "alpha");
    }
}

TEST_F(Statistics, SecondInitializeReplacesTheObjectAfterSpoolingAllItsEvents) {
    ASSERT_EQ(Init(m_dir), 1);
    ASSERT_EQ(SignIn(), 1);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(FeatureClick("first", "", "", kOneToOne), 1);
    ASSERT_EQ(Init(m_dir), 1);
    // Read before any new event: the second Initialize has already destroyed the first object and
    // spooled its login plus 1000 clicks, 1001 lines.
    EXPECT_EQ(ReadSpool(m_spool).size(), 1001u);
    EXPECT_EQ(FeatureClick("second", "", "", kOneToOne), 0);  // the new object is not signed in
    ASSERT_EQ(SignIn(), 1);
    ASSERT_EQ(FeatureClick("second", "", "", kOneToOne), 1);
    DestoryParloStatistics();

    // Two runs in one spool, the second's lines all after the first's, each numbered from 1.
    const auto events = ReadSpool(m_spool);
    ASSERT_EQ(events.size(), 1003u);
    const std::string firstRun = events.front().instance;
    for (std::size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k].instance == firstRun, k < 1001) << k;
        // seq restarts at 1 for each run: entries 0 to 1000 hold 1 to 1001, and entry 1001, the
        // second login, holds 1001 - 1000 = 1.
        EXPECT_EQ(events[k].seq, k < 1001 ? k + 1 : k - 1000);
    }
}

// Runs `call` on its own thread; true when it returned within `limit`. Otherwise `unblock` runs so
// that the thread can end and be joined.
template <class Call, class Unblock>
bool ReturnsWithin(std::chrono::seconds limit, Call call, Unblock unblock) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        call();
        done = true;
    });
    // Polls every 10 ms, so a call that never returns costs at most `limit` before unblock is
    // tried.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool returned = done;
    // Without unblock, the join below would hang for as long as the call does.
    if (!returned) unblock();
    thread.join();
    return returned;
}

// Another process holds the spool's lock and is stopped (SIGSTOP, as under a debugger): replacing
// and destroying the object still end within the flush time-out (2 s), not never.
TEST_F(Statistics, InitializeAndDestroyAreBoundedWhileAStoppedProcessHoldsTheSpoolLock) {
    ASSERT_EQ(Init(m_dir), 1);
    ASSERT_EQ(SignIn(), 1);
    ASSERT_EQ(FeatureClick("before", "", "", kOneToOne), 1);
    // The lock file lies in the spool folder; the child below locks this path with flock.
    const std::string lockPath = m_dir.Path().string() + "/events.lock";
    // One process (the shell, then sleep in its place) holds the lock; killing it frees everything.
    auto holder =
        os::Process::Spawn("/bin/sh", {"-c", "exec 9>\"$0\" && flock 9 && exec sleep 300", lockPath});
    ASSERT_TRUE(holder.IsValid());
    os::FileLock probe(lockPath);
    // Waits up to 5 s (500 × 10 ms) for the child to take the lock; each successful TryLock means
    // it has not yet, and is undone at once so the child can get it.
    for (int k = 0; k < 500 && probe.TryLock(); ++k) {
        probe.Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(probe.Held());
    // Stopped rather than killed, the child keeps the lock held and never lets go of it.
    ASSERT_EQ(::kill(holder.Pid(), SIGSTOP), 0);
    // Terminate ends the stopped child and so frees the lock, letting a blocked Initialize or
    // destroy finish and its thread be joined.
    const auto release = [&] { holder.Terminate(); };

    // Events are still accepted while the spool is locked; the replaced object must try to deliver
    // them on its way out.
    for (int k = 0; k < 100; ++k) ASSERT_EQ(FeatureClick("blocked", "", "", kOneToOne), 1);
    EXPECT_TRUE(ReturnsWithin(
        std::chrono::seconds(15), [&] { EXPECT_EQ(Init(m_dir), 1); }, release));
    // The new object needs its own sign-in before it accepts events.
    ASSERT_EQ(SignIn(), 1);
    ASSERT_EQ(FeatureClick("after", "", "", kOneToOne), 1);
    EXPECT_TRUE(ReturnsWithin(
        std::chrono::seconds(15), [] { DestoryParloStatistics(); }, release));
    // Runs even when both calls returned in time, so no stopped process outlives the test.
    holder.Terminate();
    holder.Wait(10000);
}

TEST_F(Statistics, EverySpooledEventCarriesTheFullAttributeSetOfItsMoment) {
    ASSERT_EQ(Init(m_dir), 1);
    ASSERT_EQ(UserLogin("loc-1", "dom-id", "dom", "u-1", "Ada"), 1);
    ASSERT_EQ(FeatureClick("f", "r", "c", kOneToOne), 1);
    ASSERT_EQ(ConferenceStart("r", "c", kOneToMany), 1);
    ASSERT_EQ(UserLogin("loc-2", "dom-id", "dom", "u-2", "Bea"), 1);
    ASSERT_EQ(VoipDeviceOpen("mic", "usb", "r", "c", kOneToOne), 1);
    ASSERT_EQ(ShareDocChange("pdf", "r", "c", kOneToOne), 1);
    DestoryParloStatistics();

    // The fifteen keys every event must carry apart from resolution keys, the login event
    // included.
    const std::vector<std::string> common = {"brand",    "env",          "tzVer",       "tzFullVer",
                                             "cpu",      "cpuCores",     "memorySize",  "clientId",
                                             "sdkVer",   "serviceLoc",   "domainId",    "domain",
                                             "userName", "NetworkType1", "DeviceModel1"};
    const auto events = ReadSpool(m_spool);
    ASSERT_EQ(events.size(), 6u);
    for (std::size_t k = 0; k < events.size(); ++k) {
        SCOPED_TRACE(events[k].event);
        std::vector<std::string> keys;
        // Without a display there are no monitors, so no "resolution" keys.
        for (const auto& key : events[k].attributeKeys)
            if (!key.starts_with("resolution")) keys.push_back(key);
        std::vector<std::string> expected = common;
        std::sort(keys.begin(), keys.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected);
        // Events 0 to 2 (login, click, conference start) precede the second sign-in; events 3 to 5
        // (login, VoIP device, share) follow it and carry the new user's values.
        const bool second = k >= 3;
        EXPECT_EQ(events[k].userId, second ? "u-2" : "u-1");
        EXPECT_EQ(events[k].attributes.at("userName"), second ? "Bea" : "Ada");
        EXPECT_EQ(events[k].attributes.at("serviceLoc"), second ? "loc-2" : "loc-1");
        EXPECT_EQ(events[k].attributes.at("clientId"), "client");
        // Non-zero core count and memory size show the machine facts reached the attributes.
        EXPECT_NE(events[k].attributes.at("cpuCores"), "0");
        EXPECT_NE(events[k].attributes.at("memorySize"), "0");
    }
}

TEST_F(Statistics, EventsReachTheCollectorWithTheirAttributes) {
    DevServer server("");
    ASSERT_TRUE(server.Start());
    // A full http address on the local dev server; a spool folder is given as well.
    const std::string collector = server.BaseUrl() + server.Routes().eventsPath;
    ASSERT_EQ(Initialize(Parlo_Statistics_Brand_Vb, Parlo_Statistics_Env_Stage, "5.2", "5.2.0.7", "client",
                         "sdk", collector.c_str(), m_dir.Path().string().c_str(), "meetings"),
              1);
    ASSERT_EQ(SignIn(), 1);
    ASSERT_EQ(ShareDocChange("pdf", "r", "c", kOneToOne), 1);
    DestoryParloStatistics();  // posts what is pending within the flush time-out

    const auto received = server.State().Events().Snapshot();
    // The login and the share, in that order, so index 1 is the share.
    ASSERT_EQ(received["events"].size(), 2u);
    const auto& share = received["events"][1];
    EXPECT_EQ(share["event"].asString(), "PARLOSTATISTICS-ShareDoc");
    EXPECT_EQ(share["fields"]["docType"].asString(), "pdf");
    EXPECT_EQ(share["userId"].asString(), "u-1");
    EXPECT_EQ(share["attributes"]["brand"].asString(), "vb");
    EXPECT_EQ(share["attributes"]["userName"].asString(), "Ada");
}

TEST_F(Statistics, DestroyWhileWatchersRefreshAndEventsFlowIsClean) {
    testsupport::PrivateNetns netns("destroy");
    // Skipped rather than failed where network namespaces cannot be made, as without root.
    if (!netns.Ready()) GTEST_SKIP() << "needs root and network namespaces (ip netns add refused)";
    ASSERT_TRUE(netns.AddInterface());
    int initialized = 0;
    // Initialized inside the namespace because the address watcher watches the network namespace
    // of the thread that starts it, so address changes made there reach this object.
    ASSERT_TRUE(netns.RunInside([&] { initialized = Init(m_dir); }));
    ASSERT_EQ(initialized, 1);
    ASSERT_EQ(SignIn(), 1);

    constexpr int kThreads = 4;
    constexpr int kEvents = 1000;
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    // Four threads send 1000 clicks each while the address changes below make the watchers refresh
    // the attributes.
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            for (int k = 0; k < kEvents; ++k) sent += FeatureClick("load", "r", "c", kOneToOne);
        });
    }
    for (int k = 0; k < 10; ++k)
        ASSERT_TRUE(netns.Exec("addr add 10.79.0." + std::to_string(k + 1) + "/32 dev d0"));
    for (auto& sender : senders) sender.join();
    // Changes still arriving while the object goes away.
    for (int k = 0; k < 5; ++k)
        ASSERT_TRUE(netns.Exec("addr del 10.79.0." + std::to_string(k + 1) + "/32 dev d0"));
    DestoryParloStatistics();

    // Every click was accepted and every one reached the spool: 4 × 1000 clicks plus the one login
    // line.
    EXPECT_EQ(sent.load(), kThreads * kEvents);
    EXPECT_EQ(ReadSpool(m_spool).size(), static_cast<std::size_t>(1 + kThreads * kEvents));
}

}  // namespace
