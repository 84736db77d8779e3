// Runs as the host: this program lies in a folder with "Skein/libSkeinUtilities.so" and
// "Skein/libSkeinHelper.so" beside it, and the real controller loads the real helper from there.

#include "SkeinHelperManager.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "GetModuleDirectory.h"
#include "TestProvider.h"
#include "os/Process.h"
#include "testing/HelperSession.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace testsupport;
using controllertest::TestProvider;

std::string Narrow(const std::wstring& text) { return fs::path(text).string(); }

std::string Sha1Hex(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

class SkeinHelperManagerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = new TempFolder();
        IsolateEnvironment(s_folder->Path());
        s_root = s_folder->Make("skein root");
        InstallStandInTool(s_root);
        s_provider = new TestProvider();
        s_provider->skeinRootDir = s_root.wstring();
        s_provider->configDir = s_folder->Make("config").wstring();
        // The provider is handed over before Init; the delegate must see the same one.
        SkeinHelperManager::GetIns().SetSkeinHelperProvider(s_provider);
        SkeinHelperManager::GetIns().Init();
    }
    static void TearDownTestSuite() {
        Touch(s_root / "exit");
        delete s_folder;
        // The provider stays: the helper may call it until the process ends.
    }

    static void SendUpload(const std::string& payload) {
        ASSERT_TRUE(WaitUntil([] { return !fs::exists(s_root / "upload"); }, std::chrono::seconds(15)));
        WriteText(s_root / "upload.partial", payload);
        fs::rename(s_root / "upload.partial", s_root / "upload");
    }

    static TempFolder* s_folder;
    static fs::path s_root;
    static TestProvider* s_provider;
};

TempFolder* SkeinHelperManagerTest::s_folder = nullptr;
fs::path SkeinHelperManagerTest::s_root;
TestProvider* SkeinHelperManagerTest::s_provider = nullptr;

TEST_F(SkeinHelperManagerTest, ModuleDirectoryIsTheHostExecutablesFolder) {
    EXPECT_EQ(GetModuleDirectory(), fs::path(KESTREL_TEST_HOST_DIR).wstring());
}

TEST_F(SkeinHelperManagerTest, PushedStartReachesTheToolAsOneRecordFilledFromTheProvider) {
    const std::wstring deviceId = SkeinHelperManager::GetIns().GetDeviceID();
    ASSERT_EQ(deviceId.size(), 36u);
    const std::string ticket = Narrow(SkeinHelperManager::GetIns().GetTicketID(L""));
    EXPECT_EQ(ticket, Sha1Hex("123_" + Narrow(deviceId)));
    EXPECT_EQ(Narrow(SkeinHelperManager::GetIns().GetTicketID(L"42")), Sha1Hex("42_" + Narrow(deviceId)));

    const std::string message =
        "{\"type\": 10, \"selfId\": 7, \"ticketId\": \"" + ticket + "\", \"trackNo\": \"T-9\"}";
    ASSERT_TRUE(SkeinHelperManager::GetIns().HandleMQTT(fs::path(message).wstring()));
    ASSERT_TRUE(WaitUntil([] { return Records(s_root) == 1; }, std::chrono::seconds(15)));

    Json::Value record;
    ASSERT_TRUE(Json::Reader().parse(Record(s_root, 1), record));
    const struct {
        const char* key;
        Json::Value expected;
    } members[] = {
        {"payload", message},
        {"userNo", "123"},
        {"cookie", "KESTREL_LOC=host-cookie"},
        {"logDir", "/tmp/kestrel-host-logs"},
        {"skeinRootDir", s_root.string()},
        {"serviceAppPath", "/opt/kestrel/KESTREL"},
        {"service", "Ferrow"},
        {"serviceId", "Nimbal"},
        {"serverType", "local"},
        {"userAgent", "KESTREL/9.1"},
        {"deviceLanguage", "ko-KR"},
        {"appLang", "ja"},
        {"acceptLanguage", ""},
        {"ticketId", ticket},
        {"deviceId", Narrow(deviceId)},
    };
    for (const auto& member : members) {
        EXPECT_EQ(record[member.key], member.expected) << member.key;
    }

    // A report goes through the helper's worker after the record was sent: a second record would be
    // there by the time it arrives.
    const size_t before = s_provider->Settings().size();
    SendUpload("{\"userID\": \"123\", \"logUrl\": \"http://127.0.0.1/one.zip\"}");
    ASSERT_TRUE(WaitUntil([&] { return s_provider->Settings().size() > before; }, std::chrono::seconds(15)));
    EXPECT_EQ(Records(s_root), 1);
    EXPECT_EQ(Launches(s_root), 1);
}

TEST_F(SkeinHelperManagerTest, UploadReportOnlyForTheCurrentUserReachesTheHostOnTheWorker) {
    ASSERT_TRUE(WaitUntil([] { return Launches(s_root) == 1; }, std::chrono::seconds(15)));
    const size_t before = s_provider->Settings().size();
    SendUpload("{\"userID\": \"999\", \"logUrl\": \"http://127.0.0.1/other.zip\"}");
    SendUpload(
        "{\"userID\": \"123\", \"logUrl\": \"https://storage.example/k/\xc3\xa9?resourceName=a.zip\"}");
    ASSERT_TRUE(WaitUntil([&] { return s_provider->Settings().size() > before; }, std::chrono::seconds(15)));
    const auto settings = s_provider->Settings();
    ASSERT_EQ(settings.size(), before + 1);
    EXPECT_EQ(settings.back().text, "setting: sendLog:https://storage.example/k/\xc3\xa9?resourceName=a.zip");
    EXPECT_NE(settings.back().thread, std::this_thread::get_id());
}

TEST_F(SkeinHelperManagerTest, ToolAskingTheHostToQuitReachesKillApp) {
    Touch(s_root / "kill-host");
    EXPECT_TRUE(WaitUntil([] { return s_provider->Kills() == 1; }, std::chrono::seconds(15)));
}

// A host may call Init from several threads at once (sign-in and a cookie refresh, say) while it
// changes its provider: each call hands the helper a whole record from one provider, and the last
// call's user is the one the helper keeps.
TEST_F(SkeinHelperManagerTest, InitFromSeveralThreadsAtOnceLeavesTheHelperWithOneWholeRecord) {
    static TestProvider* other = new TestProvider();  // kept, as the suite's: the helper may call it
    other->userNo = "789";
    other->skeinRootDir = s_provider->skeinRootDir;
    other->configDir = s_provider->configDir;
    SkeinHelperManager& manager = SkeinHelperManager::GetIns();
    {
        std::vector<std::jthread> hosts;
        for (int thread = 0; thread < 4; ++thread) {
            hosts.emplace_back([&, thread] {
                for (int call = 0; call < 10; ++call) {
                    if (thread == 0) {
                        manager.SetSkeinHelperProvider(call % 2 == 0 ? other : s_provider);
                    }
                    manager.Init();
                }
            });
        }
    }
    manager.SetSkeinHelperProvider(s_provider);
    manager.Init();
    const std::string deviceId = Narrow(manager.GetDeviceID());
    EXPECT_EQ(Narrow(manager.GetTicketID(L"")), Sha1Hex("123_" + deviceId));
}

TEST_F(SkeinHelperManagerTest, InitAgainTakesTheNewUser) {
    s_provider->userNo = "456";
    SkeinHelperManager::GetIns().Init();
    const std::string deviceId = Narrow(SkeinHelperManager::GetIns().GetDeviceID());
    EXPECT_EQ(Narrow(SkeinHelperManager::GetIns().GetTicketID(L"")), Sha1Hex("456_" + deviceId));
    s_provider->userNo = "123";
    SkeinHelperManager::GetIns().Init();
    EXPECT_EQ(Narrow(SkeinHelperManager::GetIns().GetTicketID(L"")), Sha1Hex("123_" + deviceId));
}

// Last in the suite: it ends the tool the others used.
TEST_F(SkeinHelperManagerTest, WithoutASkeinRootTheToolIsTheOneBesideTheUtilitiesLibrary) {
    const fs::path skein = fs::path(KESTREL_TEST_HOST_DIR) / "Skein";
    const auto removeLeftovers = [&] {
        for (const char* leftover : {"launches", "args-1", "record-1", "exit", "exit.done", "Skeinery"}) {
            fs::remove(skein / leftover);
        }
    };
    removeLeftovers();
    InstallStandInTool(skein);
    os::Process first = os::Process::Open(std::stoi(ReadText(s_root / "launches")));
    Touch(s_root / "exit");
    if (first.IsValid()) {
        EXPECT_TRUE(first.Wait(10000));
    }

    s_provider->skeinRootDir.clear();
    SkeinHelperManager::GetIns().Init();
    const std::string ticket = Narrow(SkeinHelperManager::GetIns().GetTicketID(L""));
    const std::wstring message =
        fs::path("{\"type\": 150, \"selfId\": 8, \"ticketId\": \"" + ticket + "\"}").wstring();
    // The helper learns of the first tool's end from its own watcher; until then a command may still
    // go to the tool that is gone, so offer it again until the new one has it.
    bool received = false;
    for (int attempt = 0; attempt < 4 && !received; ++attempt) {
        ASSERT_TRUE(SkeinHelperManager::GetIns().HandleMQTT(message));
        received = WaitUntil([&] { return Records(skein) >= 1; }, std::chrono::seconds(5));
    }
    EXPECT_TRUE(received);
    EXPECT_EQ(Launches(skein), 1);
    Touch(skein / "exit");
    s_provider->skeinRootDir = s_root.wstring();
    const std::string pid = ReadText(skein / "launches");
    os::Process second = os::Process::Open(std::atoi(pid.c_str()));
    if (second.IsValid()) {
        EXPECT_TRUE(second.Wait(10000));
    }
    removeLeftovers();
}

}  // namespace
