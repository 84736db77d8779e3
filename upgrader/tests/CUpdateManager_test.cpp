/*
 * Tests CUpdateManager's steps one at a time: the client settings it derives from
 * UpgraderSettings, its update decision against a local DevServer that serves update descriptions,
 * its named-mutex check, the progress sink it hands to download workers, and starting the host
 * program from the folder the registry records. ApplyClientSettings writes process-wide HttpClient
 * statics, so the settings test clears the proxy before later tests reach the server. Log
 * assertions only look at entries after a mark taken before the call, so text from earlier tests
 * cannot satisfy them.
 */
#include "CUpdateManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "DevServer.h"
#include "ProgressHandler.h"
#include "UpgraderSettings.h"
#include "os/LocalSocket.h"
#include "os/NamedMutex.h"
#include "os/Process.h"
#include "os/Registry.h"
#include "support/UpgraderTestHost.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

using namespace std::chrono_literals;

// Run as a child: holds "Hoistwell" until killed, after creating the file named in the environment.
TEST(UpgraderMutexHolder, HoldsTheMutex) {
    // The variable both marks the child run and names the file it reports into; without it the
    // test is skipped, so a normal run never holds the mutex for a minute.
    const char* ready = std::getenv("HOISTWELL_TEST_HOLD_READY");
    if (ready == nullptr) GTEST_SKIP() << "runs only as the child of IsUpgraderRunning";
    const auto held = os::NamedMutex::Create(L"Hoistwell");
    // Writing "held" or "not held" lets the parent tell a failed acquisition from a slow start.
    std::ofstream(ready) << (held.GetStatus() == os::NamedMutex::Status::Acquired ? "held" : "not held");
    // Sleeping keeps the mutex held until the parent terminates this child.
    std::this_thread::sleep_for(60s);
}

bool WaitForFile(const std::string& path) {
    // Polls up to 500 times at 20 ms, about ten seconds, before giving up.
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(20ms);
    return std::filesystem::exists(path);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture that records the log length at start, so Logged only matches entries from this test, and
// sets a fixed brand and current version.
class CUpdateManagerTest : public testing::Test {
protected:
    void SetUp() override {
        m_logStart = ProcessLog().Count();
        m_settings.brand = L"acme";
        m_settings.version = L"3.1.0";
    }
    bool Logged(const std::string& text) { return ProcessLog().WaitForText(m_logStart, text); }

    size_t m_logStart = 0;
    UpgraderSettings m_settings;
};

TEST_F(CUpdateManagerTest, ClientSettingsFollowTheParameters) {
    struct Case {
        int lang;
        std::wstring brand;
        std::wstring proxy;
        std::string language;
        std::string cookie;
        std::string proxyServer;
    };
    // Language indexes 0 to 4 map to locale codes, and 7 and -1 fall back to en_US. In the cookie
    // file name each '/' and the newline of the brand become '_', so "../../etc/x\n" gives
    // ".._.._etc_x_". The proxy server is set only when one is given.
    for (const Case& c : {
             Case{0, L"acme", L"", "en_US", "$$acme$$cookie.txt", ""},
             Case{3, L"acme", L"", "zh_TW", "$$acme$$cookie.txt", ""},
             Case{4, L"acme", L"", "ja_JP", "$$acme$$cookie.txt", ""},
             Case{7, L"acme", L"", "en_US", "$$acme$$cookie.txt", ""},
             Case{-1, L"acme", L"", "en_US", "$$acme$$cookie.txt", ""},
             // A brand never leads the cookie file out of the working folder.
             Case{1, L"../../etc/x\n", L"", "ko_KR", "$$.._.._etc_x_$$cookie.txt", ""},
             Case{2, L"acme", L"proxy.local:3128", "zh_CN", "$$acme$$cookie.txt", "proxy.local:3128"},
         }) {
        m_settings.languageIndex = c.lang;
        m_settings.brand = c.brand;
        m_settings.proxyServer = c.proxy;
        m_settings.proxyUser = L"user";
        m_settings.proxyPassword = L"secret";
        CUpdateManager manager(m_settings);
        manager.ApplyClientSettings();
        EXPECT_TRUE(manager.Client().IsInitialized());
        EXPECT_EQ(HttpClient::GetLanguage(), c.language) << c.lang;
        EXPECT_EQ(HttpClient::GetCookiePath(), c.cookie);
        EXPECT_EQ(HttpClient::GetProxyServer(), c.proxyServer);
        EXPECT_EQ(HttpClient::GetUserAgent(), "Pinemark/3.9.0.1 (Windows 10 (10.0 Build 19045);Moonfield)");
    }
    // Credentials are checked once after the loop, since each pass sets the same values.
    EXPECT_EQ(HttpClient::GetProxyUser(), "user");
    EXPECT_EQ(HttpClient::GetProxyPassword(), "secret");
    // The proxy is process-wide: later tests talk to the reference server directly.
    HttpClient::SetProxyServer("", "", "");
}

// Fixture that starts a DevServer and points both the description and the package URL at its
// "main" entries.
class CheckUpdateTest : public CUpdateManagerTest {
protected:
    void SetUp() override {
        CUpdateManagerTest::SetUp();
        ASSERT_TRUE(m_server.Start());
        m_settings.downloadInfoUrl = m_server.BaseUrl() + "/update/main";
        m_settings.downloadUrl = m_server.BaseUrl() + "/package/main";
    }
    DevServer m_server{""};
};

TEST_F(CheckUpdateTest, AnUpdateIsOfferedWhenRecommendedOrForced) {
    struct Case {
        const char* description;
        bool offered;
        UpdatePolicy policy;
    };
    // With no filter a newer version is forced. A filter whose range covers the current version
    // picks "recommend" or "donot", and an unknown type gives Other. An equal version gives
    // DoNotUpdate. Only Force and Recommend count as an offer.
    for (const Case& c : {
             Case{R"({"version":"3.2.0"})", true, UpdatePolicy::Force},
             Case{R"({"version":"3.2.0","filter":[{"from":"3.0","to":"3.2","type":"recommend"}]})", true,
                  UpdatePolicy::Recommend},
             Case{R"({"version":"3.2.0","filter":[{"from":"3.0","to":"3.2","type":"donot"}]})", false,
                  UpdatePolicy::DoNotUpdate},
             Case{R"({"version":"3.2.0","filter":[{"from":"3.0","to":"3.2","type":"maybe"}]})", false,
                  UpdatePolicy::Other},
             Case{R"({"version":"3.1.0"})", false, UpdatePolicy::DoNotUpdate},
         }) {
        m_server.State().UpdateDescriptions().Set("main", c.description);
        const size_t mark = ProcessLog().Count();
        CUpdateManager manager(m_settings);
        manager.ApplyClientSettings();
        EXPECT_EQ(manager.CheckUpdate(), c.offered) << c.description;
        EXPECT_EQ(manager.GetUpdatePolicy(), c.policy) << c.description;
        // The log carries the policy as its integer value, so this text matches only while
        // UpdatePolicy keeps its numbering.
        EXPECT_TRUE(ProcessLog().WaitForText(
            mark, "CheckUpdate result : " + std::to_string(static_cast<int>(c.policy))));
    }
}

TEST_F(CheckUpdateTest, AFailedLoadOffersNothingAndKeepsThePolicy) {
    m_server.State().UpdateDescriptions().Set("main", R"({"version":"3.2.0"})");
    // A 500 answer makes the load fail, so nothing is offered and the policy stays Other.
    m_server.State().UpdateDescriptions().SetFault("main", {.status = 500});
    CUpdateManager manager(m_settings);
    manager.ApplyClientSettings();
    EXPECT_FALSE(manager.CheckUpdate());
    EXPECT_EQ(manager.GetUpdatePolicy(), UpdatePolicy::Other);
}

// ApplyClientSettings is not called first; CheckUpdate must initialise the client itself and still
// reach a result.
TEST_F(CheckUpdateTest, AClientNotYetInitialisedIsSetUpAndAskedAgain) {
    m_server.State().UpdateDescriptions().Set("main", R"({"version":"3.2.0"})");
    CUpdateManager manager(m_settings);
    EXPECT_TRUE(manager.CheckUpdate());
    EXPECT_TRUE(Logged("RemoteUpdateInfo::Load return"));
    EXPECT_TRUE(Logged("CheckUpdate result : 3"));
}

TEST_F(CUpdateManagerTest, AnotherUpgraderIsRunningWhileAnotherProcessHoldsTheMutex) {
    TempFolder folder;
    CUpdateManager manager(m_settings);
    // The second call shows that the check does not leave the mutex held by this process.
    EXPECT_FALSE(manager.IsUpgraderRunning());
    EXPECT_FALSE(manager.IsUpgraderRunning()) << "the test itself holds nothing afterwards";

    const std::string ready = folder / "ready";
    ::setenv("HOISTWELL_TEST_HOLD_READY", ready.c_str(), 1);
    // Re-runs this test binary with a filter that selects only the holder test. The variable is
    // set just around the spawn, so the child inherits it and later code in this process does not
    // see it.
    os::Process holder = os::Process::Spawn("/proc/self/exe", {"--gtest_filter=UpgraderMutexHolder.*"});
    ::unsetenv("HOISTWELL_TEST_HOLD_READY");
    ASSERT_TRUE(holder.IsValid());
    ASSERT_TRUE(WaitForFile(ready));
    // The file can exist before its text is flushed, so the text is polled separately.
    for (int i = 0; i < 100 && ReadText(ready).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ReadText(ready), "held");
    EXPECT_TRUE(manager.IsUpgraderRunning());

    // Once the child is killed and waited for, the mutex is free again.
    holder.Terminate();
    holder.Wait(-1);
    EXPECT_FALSE(manager.IsUpgraderRunning());
}

TEST_F(CUpdateManagerTest, WorkStillReportingAfterTheEntryLetGoReachesALiveHandler) {
    const std::wstring brand = UniqueBrand();
    // The handler is built on another thread while this one connects as the host, and it is
    // awaited only after the connection.
    auto constructed =
        std::async(std::launch::async, [&brand] { return std::make_shared<ProgressHandler>(brand); });
    os::LocalSocket host = os::LocalSocket::Connect(L"\\\\.\\pipe\\VelmoUpgraderPipe_" + brand, 5000);
    ASSERT_TRUE(host.IsValid());
    ASSERT_EQ(constructed.wait_for(10s), std::future_status::ready);
    std::shared_ptr<ProgressHandler> handler = constructed.get();

    CUpdateManager manager(m_settings);
    manager.SetProgressHandler(handler);
    // The sink taken before detaching must keep the handler alive: once the manager and this test
    // drop theirs, it is the only owner left.
    const auto sink = manager.ProgressSink();  // what a download worker holds while it reports
    const ProgressHandler* reported = handler.get();
    // The host goes away and the entry sequence ends: it detaches the handler and drops its own reference.
    host.Close();
    manager.SetProgressHandler(nullptr);
    handler.reset();
    EXPECT_EQ(manager.ProgressSink(), nullptr);

    // Reporting after the host has closed must still reach the handler; a finish code of -1 leaves
    // both the download and the install marked finished.
    sink->SetDownloadProgress(40);
    sink->DownloadFinished(-1);
    EXPECT_TRUE(reported->IsDownloadFinished() && reported->IsInstallFinished());
}

TEST_F(CUpdateManagerTest, HostClientIsStartedFromTheInstallFolderTheRegistryNames) {
    TempFolder folder;
    const std::string installed = folder / "host";
    std::filesystem::create_directory(installed);
    const std::string marker = folder / "started";
    const auto registry = os::Registry::Default();
    const std::wstring key = m_settings.hostRegistryPath;

    CUpdateManager manager(m_settings);
    // An empty InstallPath value and a folder without the host program must both give false before
    // a program is put in place.
    ASSERT_TRUE(registry.WriteString(os::RegistryHive::CurrentUser, key, L"InstallPath", L""));
    EXPECT_FALSE(manager.LaunchHostClient()) << "no folder recorded";
    ASSERT_TRUE(registry.WriteString(os::RegistryHive::CurrentUser, key, L"InstallPath",
                                     std::wstring(installed.begin(), installed.end())));
    EXPECT_FALSE(manager.LaunchHostClient()) << "no host program there";

    const std::string program = installed + "/KESTREL";
    // The script writes its arguments to a temporary file and renames it, so the marker appears
    // only with its complete text.
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << marker << ".tmp' && mv '" << marker << ".tmp' '"
                           << marker << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    EXPECT_TRUE(manager.LaunchHostClient());
    ASSERT_TRUE(WaitForFile(marker));
    // The host is started with exactly the argument text expected here, and nothing else.
    EXPECT_EQ(ReadText(marker), "nckup\n");
}

}  // namespace
