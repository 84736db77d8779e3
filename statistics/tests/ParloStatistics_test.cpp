#include "ParloStatistics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin2/Logger.h"
#include "testing/PrivateNetns.h"
#include "testing/SpoolReader.h"
#include "testing/TempFolder.h"
#include "testing/XvfbDisplay.h"

namespace {

using namespace std::chrono_literals;
using statistics::ParloStatistics;
using testsupport::ReadSpool;
using testsupport::TempFolder;
using Keys = std::vector<std::string>;

// Machine facts that a test sets and may change while watcher threads read them.
class FakeMachine {
public:
    statistics::ProbeSources Sources() {
        statistics::ProbeSources sources;
        sources.cpuName = [this] {
            std::lock_guard lock(m_mutex);
            ++m_cpuReads;
            return m_cpu;
        };
        sources.processorCount = [] { return 8; };
        sources.physicalMemory = [] { return uint64_t{17179869184}; };
        sources.monitorSizes = [this] {
            std::lock_guard lock(m_mutex);
            return m_monitors;
        };
        sources.networkAdapters = [] {
            return std::optional(
                std::vector{os::NetworkAdapter{"wlan0", "iwlwifi", os::AdapterType::kIeee80211}});
        };
        sources.deviceIdentity = [] { return os::DeviceIdentity{"LENOVO", "20XW004GUS"}; };
        return sources;
    }
    void SetMonitors(std::vector<os::MonitorSize> monitors) {
        std::lock_guard lock(m_mutex);
        m_monitors = std::move(monitors);
    }
    void SetCpu(std::string cpu) {
        std::lock_guard lock(m_mutex);
        m_cpu = std::move(cpu);
    }
    // Every attribute refresh reads the CPU name once.
    int Refreshes() {
        std::lock_guard lock(m_mutex);
        return m_cpuReads;
    }

private:
    std::mutex m_mutex;
    std::string m_cpu = "Test CPU @ 3.00GHz";
    std::vector<os::MonitorSize> m_monitors;
    int m_cpuReads = 0;
};

class ParloStatisticsTest : public testing::Test {
protected:
    std::unique_ptr<ParloStatistics> Make() {
        return ParloStatistics::Create(1, 1, "5.2.0", "5.2.0.1234", "client-7", "sdk-3", "", Spool().c_str(),
                                       "meetings", m_machine.Sources());
    }
    std::string Spool() const { return (m_dir.Path() / "spool").string(); }

    TempFolder m_dir;
    FakeMachine m_machine;
};

TEST_F(ParloStatisticsTest, RefreshSetsTheAttributesInOrderAndRemovesStaleMonitors) {
    m_machine.SetMonitors({{1920, 1080}, {1280, 1024}, {800, 600}});
    auto stats = Make();
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->UserLogin("eu-west", "dom-1", "example.com", "u-1", "Ada"), 1);
    m_machine.SetMonitors({{2560, 1440}});
    stats->OnEnvironmentChanged();
    ASSERT_EQ(stats->FeatureClick("mute", "", "", 0), 1);
    stats.reset();

    const auto events = ReadSpool(Spool());
    ASSERT_EQ(events.size(), 2u);
    const Keys common = {"brand",    "env",          "tzVer",       "tzFullVer",   "cpu",
                         "cpuCores", "resolution",   "resolution1", "resolution2", "memorySize",
                         "clientId", "sdkVer",       "serviceLoc",  "domainId",    "domain",
                         "userName", "NetworkType1", "DeviceModel1"};
    EXPECT_EQ(events[0].attributeKeys, common);
    EXPECT_EQ(events[0].attributes,
              (std::map<std::string, std::string>{{"brand", "vb"},
                                                  {"env", "stage"},
                                                  {"tzVer", "5.2.0"},
                                                  {"tzFullVer", "5.2.0.1234"},
                                                  {"cpu", "Test CPU @ 3.00GHz"},
                                                  {"cpuCores", "8"},
                                                  {"resolution", "1920x1080"},
                                                  {"resolution1", "1280x1024"},
                                                  {"resolution2", "800x600"},
                                                  {"memorySize", "17179869184"},
                                                  {"clientId", "client-7"},
                                                  {"sdkVer", "sdk-3"},
                                                  {"serviceLoc", "eu-west"},
                                                  {"domainId", "dom-1"},
                                                  {"domain", "example.com"},
                                                  {"userName", "Ada"},
                                                  {"NetworkType1", "Wi-Fi"},
                                                  {"DeviceModel1", "LENOVO 20XW004GUS"}}));
    EXPECT_EQ(events[0].userId, "u-1");

    // Every listed key was removed and set again after the device model, which stays where it was.
    const Keys refreshed = {"DeviceModel1", "brand",    "env",      "tzVer",
                            "tzFullVer",    "cpu",      "cpuCores", "resolution",
                            "memorySize",   "clientId", "sdkVer",   "serviceLoc",
                            "domainId",     "domain",   "userName", "NetworkType1"};
    EXPECT_EQ(events[1].attributeKeys, refreshed);
    EXPECT_EQ(events[1].attributes.at("resolution"), "2560x1440");
}

TEST_F(ParloStatisticsTest, AtMostTenMonitorsAreReported) {
    m_machine.SetMonitors(std::vector<os::MonitorSize>(12, os::MonitorSize{1024, 768}));
    auto stats = Make();
    ASSERT_EQ(stats->UserLogin("", "", "", "u-1", "Ada"), 1);
    stats.reset();
    const auto events = ReadSpool(Spool());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].attributes.contains("resolution9"));
    EXPECT_FALSE(events[0].attributes.contains("resolution10"));
}

// A refresh while signed out keeps the facts and sets nothing; the sign-in takes them without a read.
TEST_F(ParloStatisticsTest, SignInTakesTheFactsTheLastRefreshRead) {
    auto stats = Make();
    m_machine.SetCpu("Before sign-in");
    stats->OnEnvironmentChanged();
    ASSERT_EQ(stats->UserLogin("", "", "", "u-1", ""), 1);  // no user name: not signed in
    m_machine.SetCpu("Signed out");
    stats->OnEnvironmentChanged();
    const int beforeSignIn = m_machine.Refreshes();
    ASSERT_EQ(stats->UserLogin("", "", "", "u-1", "Ada"), 1);
    EXPECT_EQ(m_machine.Refreshes(), beforeSignIn);
    m_machine.SetCpu("Replaced CPU");
    stats->OnEnvironmentChanged();
    ASSERT_EQ(stats->ConferenceStart("r", "c", 1), 1);
    stats.reset();
    const auto events = ReadSpool(Spool());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].attributes.at("cpu"), "Before sign-in");
    EXPECT_EQ(events[1].attributes.at("cpu"), "Signed out");
    EXPECT_EQ(events[2].attributes.at("cpu"), "Replaced CPU");
}

TEST_F(ParloStatisticsTest, AddressChangesRefreshTheFactsSignedInOrNot) {
    testsupport::PrivateNetns netns("stats");
    if (!netns.Ready()) GTEST_SKIP() << "needs root and network namespaces (ip netns add refused)";
    ASSERT_TRUE(netns.AddInterface());
    unsetenv("DISPLAY");
    auto stats = Make();
    ASSERT_TRUE(netns.RunInside([&] { stats->StartWatching(); }));

    const auto waitFor = [&](int refreshes) {
        for (int k = 0; k < 500 && m_machine.Refreshes() < refreshes; ++k) std::this_thread::sleep_for(20ms);
        return m_machine.Refreshes();
    };
    const int started = m_machine.Refreshes();  // the facts a sign-in takes
    ASSERT_TRUE(netns.Exec("addr add 10.78.0.1/24 dev d0"));
    const int signedOut = waitFor(started + 1);
    ASSERT_GT(signedOut, started);  // kept for the sign-in

    ASSERT_EQ(stats->UserLogin("", "", "", "u-1", "Ada"), 1);
    const int signedIn = m_machine.Refreshes();
    ASSERT_TRUE(netns.Exec("addr add 10.78.0.2/24 dev d0"));
    EXPECT_GT(waitFor(signedIn + 1), signedIn);
    stats.reset();
}

TEST_F(ParloStatisticsTest, RenewedIpv6LifetimesStartNoRefresh) {
    testsupport::PrivateNetns netns("life");
    if (!netns.Ready()) GTEST_SKIP() << "needs root and network namespaces (ip netns add refused)";
    ASSERT_TRUE(netns.AddInterface());
    unsetenv("DISPLAY");
    auto stats = Make();
    ASSERT_TRUE(netns.RunInside([&] { stats->StartWatching(); }));
    ASSERT_EQ(stats->UserLogin("", "", "", "u-1", "Ada"), 1);
    const auto waitFor = [&](int refreshes) {
        for (int k = 0; k < 500 && m_machine.Refreshes() < refreshes; ++k) std::this_thread::sleep_for(20ms);
        return m_machine.Refreshes();
    };
    ASSERT_TRUE(netns.Exec("-6 addr add fd00:78::1/64 dev d0 nodad valid_lft 3000 preferred_lft 2000"));
    const int afterAdd = waitFor(2);
    ASSERT_GE(afterAdd, 2);
    for (const char* lifetimes : {"valid_lft 2900 preferred_lft 1900", "valid_lft 2800 preferred_lft 1800"})
        ASSERT_TRUE(netns.Exec(std::string("-6 addr change fd00:78::1/64 dev d0 nodad ") + lifetimes));
    // Nothing to wait for when nothing should happen; give the watcher time to (not) act.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_machine.Refreshes(), afterAdd);
    // The watcher still reports a real change.
    ASSERT_TRUE(netns.Exec("-6 addr add fd00:78::2/64 dev d0 nodad"));
    EXPECT_GT(waitFor(afterAdd + 1), afterAdd);
    stats.reset();
}

TEST_F(ParloStatisticsTest, ResolutionChangesRefreshTheFactsAndTheSignInTakesThem) {
    testsupport::XvfbDisplay xvfb;
    if (!xvfb.Ready()) GTEST_SKIP() << "Xvfb is not available";
    xvfb.UseForThisProcess();
    // This machine's facts, counting the refreshes (each reads the CPU name once), and apart those the
    // test's own thread makes: the watcher may still be refreshing after a change it was told of twice.
    auto sources = statistics::ProbeSources::System();
    std::atomic<int> refreshes{0};
    std::atomic<int> refreshesHere{0};
    sources.cpuName = [&refreshes, &refreshesHere, here = std::this_thread::get_id(),
                       cpuName = sources.cpuName] {
        ++refreshes;
        if (std::this_thread::get_id() == here) ++refreshesHere;
        return cpuName();
    };
    // Opening a display is not thread-safe in libXau (a static buffer): the test's own connections
    // take turns with the watcher's reads, which now happen signed out too.
    std::mutex xlib;
    sources.monitorSizes = [&xlib, read = sources.monitorSizes] {
        std::lock_guard lock(xlib);
        return read();
    };
    const auto changeResolution = [&](int width, int height) {
        std::lock_guard lock(xlib);
        return xvfb.ChangeResolution(width, height);
    };
    auto stats = ParloStatistics::Create(0, 0, "5.2.0", "5.2.0.1", "client", "sdk", "", Spool().c_str(),
                                         "meetings", sources);
    stats->StartWatching();

    const int started = refreshes.load();  // the facts a sign-in takes
    ASSERT_TRUE(changeResolution(800, 600));
    for (int k = 0; k < 500 && refreshes.load() <= started; ++k) std::this_thread::sleep_for(20ms);
    ASSERT_GT(refreshes.load(), started);  // kept while signed out
    stats->OnEnvironmentChanged();         // the watcher's may not have been kept yet

    const int beforeSignIn = refreshes.load();
    const int hereBeforeSignIn = refreshesHere.load();
    ASSERT_EQ(stats->UserLogin("", "", "", "u-1", "Ada"), 1);
    ASSERT_EQ(refreshesHere.load(), hereBeforeSignIn);  // the sign-in asks the display server nothing
    ASSERT_TRUE(changeResolution(640, 480));
    for (int k = 0; k < 500 && refreshes.load() <= beforeSignIn; ++k) std::this_thread::sleep_for(20ms);
    ASSERT_GT(refreshes.load(), beforeSignIn);
    // The watcher's refresh reads the facts before it takes the object's mutex, so it may not have
    // set them yet; one more refresh from here orders them before the event.
    stats->OnEnvironmentChanged();
    ASSERT_EQ(stats->FeatureClick("f", "", "", 0), 1);
    stats.reset();

    const auto events = ReadSpool(Spool());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].attributes.at("resolution"), "800x600");
    EXPECT_EQ(events[1].attributes.at("resolution"), "640x480");
}

// A refresh that meets a display server which does not answer waits for it alone: the host's
// threads go on signing in and sending events meanwhile.
TEST_F(ParloStatisticsTest, SignInAndEventCallsReturnWhileARefreshWaitsOnAHungDisplayServer) {
    testsupport::XvfbDisplay xvfb;
    if (!xvfb.Ready()) GTEST_SKIP() << "Xvfb is not available";
    xvfb.UseForThisProcess();
    auto sources = statistics::ProbeSources::System();
    std::atomic<int> monitorReads{0};
    sources.monitorSizes = [&monitorReads, read = sources.monitorSizes] {
        ++monitorReads;
        return read();
    };
    auto stats = ParloStatistics::Create(0, 0, "5.2.0", "5.2.0.1", "client", "sdk", "", Spool().c_str(),
                                         "meetings", sources);
    ASSERT_EQ(stats->UserLogin("", "", "", "u-1", "Ada"), 1);
    ASSERT_TRUE(xvfb.Pause());
    // What a watcher does on a display change, on a thread of its own.
    std::thread refresh([&] { stats->OnEnvironmentChanged(); });
    for (int k = 0; k < 500 && monitorReads.load() < 2; ++k) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // well into the round trip that gets no answer

    auto events = std::async(std::launch::async, [&] {
        int sent = stats->UserLogin("", "", "", "u-2", "Bea");  // takes the kept facts
        for (int n = 0; n < 100; ++n) sent += stats->FeatureClick("mute", "", "", 0);
        return sent;
    });
    // Generous: the calls take microseconds; without the fix they wait for the display server.
    const bool returned = events.wait_for(10s) == std::future_status::ready;
    ASSERT_TRUE(xvfb.Resume());
    refresh.join();
    ASSERT_TRUE(returned) << "sign-in or event calls waited on the stopped display server";
    EXPECT_EQ(events.get(), 101);
    stats.reset();
    EXPECT_EQ(ReadSpool(Spool()).size(), 102u);
}

// Facts that did not change (an IPv6 address lifetime renewed, say) make no new attribute set.
TEST_F(ParloStatisticsTest, ARefreshThatChangesNothingWritesNoNewContext) {
    auto stats = Make();
    ASSERT_EQ(stats->UserLogin("", "", "", "u-1", "Ada"), 1);
    for (int k = 0; k < 5; ++k) stats->OnEnvironmentChanged();
    ASSERT_EQ(stats->FeatureClick("mute", "", "", 0), 1);
    m_machine.SetCpu("Replaced CPU");
    stats->OnEnvironmentChanged();
    ASSERT_EQ(stats->FeatureClick("mute", "", "", 0), 1);
    stats.reset();
    const auto contents = testsupport::ReadSpoolContents(Spool());
    ASSERT_EQ(contents.events.size(), 3u);
    EXPECT_EQ(contents.events[0].context, contents.events[1].context);
    EXPECT_NE(contents.events[1].context, contents.events[2].context);
    EXPECT_EQ(contents.events[2].attributes.at("cpu"), "Replaced CPU");
}

struct LevelCase {
    int level;
    int spooled;
};

TEST(SendAtLevel, NumericLevelsMapToTheSendFunctions) {
    const std::vector<LevelCase> cases = {{0, 0}, {3, 3}, {4, 4}, {5, 5}, {7, 7}, {1, 7}, {6, 7}, {-1, 7}};
    TempFolder dir;
    {
        auto logger = tavrin2::Logger::Builder("app", "", dir.Path().string()).build();
        for (const auto& c : cases)
            ParloStatistics::SendAtLevel(*logger, c.level, std::to_string(c.level), {});
    }
    const auto events = ReadSpool(dir.Path());
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(events[k].event, std::to_string(cases[k].level));
        EXPECT_EQ(events[k].level, cases[k].spooled) << "level " << cases[k].level;
    }
}

}  // namespace
