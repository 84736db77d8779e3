/*
 * Exercises the helper's public entry points and its implementation object against one shared
 * initialization. The suite fixes the device id through a machine id with no firmware table,
 * installs a recording delegate, initializes once and points polls at a port that does not answer.
 * Tests that re-initialize with another user or uninitialize restore the standard configuration
 * before they end, because later tests read the same singleton. The checks cover the startup
 * record and ids, re-initialization, collection-file naming, pipe traffic in both directions and
 * delegate lifetime.
 */
#include "SkeinHelperImp.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <iostream>

#include "CCommAgentRequest.h"
#include "SkeinConfiguration.h"
#include "SkeinHelper.h"
#include "SkeinHelperNamedPipeSender.h"
#include "StringConvert.h"
#include "os/FramePipeServer.h"
#include "os/LocalSocketServer.h"
#include "testing/HelperSession.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace testsupport;

// The expected device id is this machine id's 32 hex digits, upper-cased and grouped 8-4-4-4-12.
constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef\n";
constexpr wchar_t kDeviceId[] = L"01234567-89AB-CDEF-0123-456789ABCDEF";

// Frames as the tool sends them.
class ToolSender : public CCommAgentRequest {
public:
    // Sends to the helper's own pipe name, the one the helper listens on, unlike the helper's
    // sender in the frame test below.
    ToolSender() : CCommAgentRequest(2, L"\\\\.\\Pipe\\SkeinHelper") {}
};

class SkeinHelperImpTest : public testing::Test {
protected:
    // The firmware table and delegate are set before Initialize, so the record and ticket built
    // there already use the machine-id device id.
    static void SetUpTestSuite() {
        s_folder = new TempFolder();
        IsolateEnvironment(s_folder->Path());
        // A machine without a firmware table: the device id comes from the machine id.
        const fs::path firmware = s_folder->Make("firmware");
        fs::create_directories(firmware / "etc");
        WriteText(firmware / "etc/machine-id", kMachineId);
        Imp()->SetFirmwareTable(os::FirmwareTable(firmware.string()));
        s_delegate = std::make_shared<RecordingDelegate>();
        Skein::SetUserDelegate(s_delegate);
        ASSERT_TRUE(Skein::Initialize(Configuration()));
        // Polls go to a port nobody serves.
        SkeinConfiguration::SetServerBaseUrl("http://127.0.0.1:1");
    }
    // Uninitializes before dropping the delegate and the folder the helper was using.
    static void TearDownTestSuite() {
        Skein::UnInitialize();
        Skein::SetUserDelegate(nullptr);
        s_delegate.reset();
        delete s_folder;
    }

    static Skein::SkeinHelperImp* Imp() { return CSingleton<Skein::SkeinHelperImp>::Instance(); }
    static Skein::SkeinInitialConfiguration Configuration() {
        return MakeConfiguration(s_folder->Path() / "root", s_folder->Path() / "skeinconfig");
    }

    static TempFolder* s_folder;
    static std::shared_ptr<RecordingDelegate> s_delegate;
};

TempFolder* SkeinHelperImpTest::s_folder = nullptr;
std::shared_ptr<RecordingDelegate> SkeinHelperImpTest::s_delegate;

// Poco's hex digest of the text's SHA-1, widened for comparison with the helper's wide-string ids.
std::wstring Sha1Hex(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return StringToWString(Poco::DigestEngine::digestToHex(engine.digest()));
}

// Each member is checked three ways (present, same JSON type, same value), so a number sent as a
// string fails on its type even if it prints the same.
TEST_F(SkeinHelperImpTest, StartupRecordHoldsEveryFieldWithItsJsonType) {
    const Json::Value record = Imp()->GetStartupRecord();
    const struct {
        const char* key;
        Json::Value expected;
    } members[] = {
        {"userNo", "123"},
        {"domainId", 0},
        {"cookie", "KESTREL_LOC=test-cookie"},
        {"logDir", "/tmp/kestrel-logs"},
        {"skeinRootDir", (s_folder->Path() / "root").string()},
        {"service", "Ferrow"},
        {"serviceId", "Kestrel"},
        {"serviceAppPath", "/opt/kestrel/KESTREL"},
        {"userAgent", "KestrelTest/1.0"},
        {"deviceLanguage", "en-US"},
        {"acceptLanguage", "en"},
        {"smartTranslate", "ko"},
        {"appLang", "ko"},
        {"serverType", "local"},
        {"apiVersion", "7"},
        {"proxyType", 0},
        {"proxyHost", ""},
        {"proxyPort", 0},
        {"proxyUserName", ""},
        {"proxyPassword", ""},
        {"deviceId", WStringToString(kDeviceId)},
    };
    for (const auto& member : members) {
        ASSERT_TRUE(record.isMember(member.key)) << member.key;
        EXPECT_EQ(record[member.key].type(), member.expected.type()) << member.key;
        EXPECT_EQ(record[member.key], member.expected) << member.key;
    }
    // The ticket's value is checked by the ticket test; here only its type, and that no
    // localDirectory member is added.
    EXPECT_TRUE(record["ticketId"].isString());
    EXPECT_FALSE(record.isMember("localDirectory"));
}

TEST_F(SkeinHelperImpTest, DeviceIdFallsBackToTheMachineIdWithoutAFirmwareTable) {
    EXPECT_EQ(Skein::GetDeviceID(), kDeviceId);
}

TEST_F(SkeinHelperImpTest, TicketIdIsTheDigestOfUserAndDeviceId) {
    // For user 123 the ticket is the SHA-1 hex of "123_" followed by the device id.
    const std::wstring expected = Sha1Hex("123_" + WStringToString(kDeviceId));
    EXPECT_EQ(Skein::GetTicketID(L"123"), expected);
    EXPECT_EQ(Skein::GetTicketID(L"123"), expected);
    // Without a user number the initialised user counts.
    EXPECT_EQ(Skein::GetTicketID(L""), expected);
    EXPECT_EQ(Imp()->GetStartupRecord()["ticketId"].asString(), WStringToString(expected));
    // Another user number gives a different ticket while the initialized user stays 123.
    EXPECT_EQ(Skein::GetTicketID(L"456"), Sha1Hex("456_" + WStringToString(kDeviceId)));
}

// The changed user number makes any partial update show up in the record comparison, while the
// empty cookie makes the configuration invalid.
TEST_F(SkeinHelperImpTest, InvalidConfigurationChangesNothing) {
    const Json::Value before = Imp()->GetStartupRecord();
    const auto* listener = Imp()->GetListener();
    Skein::SkeinInitialConfiguration invalid = Configuration();
    invalid.userNo = "999";
    invalid.cookie.clear();
    EXPECT_FALSE(Skein::Initialize(invalid));
    EXPECT_EQ(Imp()->GetStartupRecord(), before);
    // The listener pointer and the initialized flag must also stay as they were.
    EXPECT_EQ(Imp()->GetListener(), listener);
    EXPECT_TRUE(Imp()->IsInitialized());
}

// The listener object survives re-initialization; only the record and the ticket follow the new
// user.
TEST_F(SkeinHelperImpTest, SecondInitializeReplacesTheRecordAndKeepsTheListener) {
    const auto* listener = Imp()->GetListener();
    ASSERT_NE(listener, nullptr);
    Skein::SkeinInitialConfiguration other = Configuration();
    other.userNo = "777";
    ASSERT_TRUE(Skein::Initialize(other));
    EXPECT_EQ(Imp()->GetListener(), listener);
    EXPECT_EQ(Imp()->GetStartupRecord()["userNo"].asString(), "777");
    EXPECT_EQ(Skein::GetTicketID(L""), Sha1Hex("777_" + WStringToString(kDeviceId)));
    // Restores user 123 for the tests that follow.
    ASSERT_TRUE(Skein::Initialize(Configuration()));
    EXPECT_EQ(Imp()->GetListener(), listener);
}

// Only a plain number (1-64 digits) names the user's collection file; any other user number names
// no file, even where the path it would make exists.
TEST_F(SkeinHelperImpTest, CollectionFileIsNamedOnlyByAPlainUserNumber) {
    const fs::path root = s_folder->Path() / "root";
    const struct {
        std::string userNo;
        bool named;
    } cases[] = {
        {"123", true},         {std::string(64, '7'), true}, {std::string(65, '7'), false},
        {"../outside", false}, {"sub/123", false},           {"12a", false},
        {" 123", false},       {"\xD9\xA3", false},  // an Arabic-Indic digit
    };
    for (const auto& testCase : cases) {
        const fs::path file = root / (testCase.userNo + ".json");
        fs::create_directories(file.parent_path());
        WriteText(file, "{}");
        Skein::SkeinInitialConfiguration configuration = Configuration();
        configuration.userNo = testCase.userNo;
        ASSERT_TRUE(Skein::Initialize(configuration)) << testCase.userNo;
        EXPECT_EQ(Imp()->CheckLocalCSExisted(), testCase.named) << testCase.userNo;
        fs::remove(file);
    }
    // Restores the standard user after the loop.
    ASSERT_TRUE(Skein::Initialize(Configuration()));
}

// Initialize writes the configuration into the config folder; reading it back through
// SkeinConfiguration shows what another process would see.
TEST_F(SkeinHelperImpTest, InitializeWritesTheSharedConfiguration) {
    ASSERT_TRUE(SkeinConfiguration::ReadConfiguration((s_folder->Path() / "skeinconfig").wstring()));
    EXPECT_EQ(SkeinConfiguration::GetHostAppPath(), L"/opt/kestrel/KESTREL");
    EXPECT_EQ(SkeinConfiguration::GetBrandName(), L"Kestrel");
    EXPECT_EQ(SkeinConfiguration::GetServerType(), L"local");
    EXPECT_EQ(SkeinConfiguration::GetAppLang(), L"ko");
}

// While uninitialized there is no listener, both kinds of message are refused and the tool cannot
// be started, yet the device id still resolves.
TEST_F(SkeinHelperImpTest, NothingIsQueuedWhileNotInitialized) {
    ASSERT_TRUE(Skein::UnInitialize());
    EXPECT_EQ(Imp()->GetListener(), nullptr);
    EXPECT_FALSE(Skein::ParseMessage(L""));
    EXPECT_FALSE(Skein::ParseMessage(L"{\"type\": 10}"));
    EXPECT_FALSE(Imp()->StartSkeinProcAndSendInitialData());
    // Identity works in both states.
    EXPECT_EQ(Skein::GetDeviceID(), kDeviceId);
    // Re-initializes so the suite's later tests find the helper initialized.
    ASSERT_TRUE(Skein::Initialize(Configuration()));
    EXPECT_TRUE(Skein::Log(L"anything"));
}

TEST_F(SkeinHelperImpTest, ToolMessagesReachTheDelegateOnTheWorkerInOrder) {
    const size_t uploadsBefore = s_delegate->Uploads().size();
    const int killsBefore = s_delegate->Kills();
    // The five invalid frames go first: if any of them caused a callback, the upload count below
    // would be off by more than one.
    ToolSender tool;
    // None of these may cause a callback.
    ASSERT_EQ(tool.Send(InvalidStartupInfo, ""), 0);
    ASSERT_EQ(tool.Send(static_cast<NamedPipeCommandType>(99), "{\"userID\":\"1\",\"logUrl\":\"x\"}"), 0);
    ASSERT_EQ(tool.Send(UploadCompleted, "not json"), 0);
    ASSERT_EQ(tool.Send(UploadCompleted, "{\"userID\": \"123\"}"), 0);
    ASSERT_EQ(tool.Send(UploadCompleted, "{\"logUrl\": \"http://x\"}"), 0);
    // These do, in this order.
    ASSERT_EQ(tool.Send(UploadCompleted,
                        "{\"userID\": \"123\", // comments are allowed\n"
                        " \"logUrl\": \"http://127.0.0.1/logs/a.zip\"}"),
              0);
    ASSERT_EQ(tool.Send(KillHostApp, ""), 0);

    // The worker handles frames in order, so once the kill (the last frame) has arrived, the
    // upload sent before it has been delivered and the count is final.
    ASSERT_TRUE(WaitUntil([&] { return s_delegate->Kills() > killsBefore; }, std::chrono::seconds(15)));
    const auto uploads = s_delegate->Uploads();
    ASSERT_EQ(uploads.size(), uploadsBefore + 1);
    EXPECT_EQ(uploads.back().userId, L"123");
    EXPECT_EQ(uploads.back().logUrl, L"http://127.0.0.1/logs/a.zip");
    // The callback ran on a thread other than the test's, the one that sent the frames.
    EXPECT_NE(uploads.back().thread, std::this_thread::get_id());
    EXPECT_EQ(s_delegate->Kills(), killsBefore + 1);
}

// Without its pipe the helper would never hear from the tool again: Initialize fails (nothing is
// queued while it stays so) and the next Initialize, once the pipe can be served, listens.
TEST_F(SkeinHelperImpTest, InitializeFailsWhileThePipeCannotBeServedAndALaterOneListens) {
    // A pipe folder whose owner is not the running user is only possible as root; without root
    // that obstacle cannot be set up, so the case re-initializes, prints a skip and moves on.
    const std::wstring pipeName = SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\SkeinHelper");
    const fs::path pipeFolder = s_folder->Path() / "runtime" / "kestrel" / "pipe";
    os::FramePipeServer rival;
    const struct {
        const char* name;
        std::function<bool()> block;
        std::function<void()> release;
    } obstacles[] = {
        {"another live server on the pipe", [&] { return rival.Start(pipeName, [](const char*, size_t) {}); },
         [&] { rival.Stop(); }},
        {"a pipe folder owned by another user",
         [&] { return ::geteuid() == 0 && ::chown(pipeFolder.c_str(), 65534, 65534) == 0; },
         [&] { ASSERT_EQ(::chown(pipeFolder.c_str(), ::geteuid(), ::getegid()), 0); }},
    };
    for (const auto& obstacle : obstacles) {
        // Each case starts uninitialized so that Initialize has to create the pipe listener again
        // against the obstacle.
        ASSERT_TRUE(Skein::UnInitialize());
        if (!obstacle.block()) {
            ASSERT_TRUE(Skein::Initialize(Configuration()));
            std::cout << "skipped: " << obstacle.name << " (needs root)\n";
            continue;
        }
        EXPECT_FALSE(Skein::Initialize(Configuration())) << obstacle.name;
        EXPECT_FALSE(Imp()->IsInitialized()) << obstacle.name;
        EXPECT_EQ(Imp()->GetListener(), nullptr) << obstacle.name;
        EXPECT_FALSE(Skein::ParseMessage(L"{\"type\": 10}")) << obstacle.name;
        obstacle.release();

        // After the obstacle is released, a kill frame reaching the delegate shows that the new
        // listener really receives.
        ASSERT_TRUE(Skein::Initialize(Configuration())) << obstacle.name;
        const int killsBefore = s_delegate->Kills();
        ToolSender tool;
        ASSERT_EQ(tool.Send(KillHostApp, ""), 0) << obstacle.name;
        EXPECT_TRUE(
            WaitUntil([&] { return s_delegate->Kills() == killsBefore + 1; }, std::chrono::seconds(15)))
            << obstacle.name;
    }
}

// The helper's own sender, byte for byte: sender id 1 on the tool's pipe.
TEST_F(SkeinHelperImpTest, HelperSenderWritesTheToolPipeFramesWithSenderIdOne) {
    const std::string payload = "{\"userNo\":\"123\"}\n";
    const struct {
        NamedPipeCommandType type;
        std::string payload;
        std::string header;
    } frames[] = {
        {ToolStarted, "", std::string("\x0B\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0", 16)},
        {StartupInfo, payload, std::string("\x02\0\0\0\x01\0\0\0\0\0\0\0\x11\0\0\0", 16)},
    };
    // Listens on the tool's pipe name, not the helper's, and accepts one connection per frame.
    os::LocalSocketServer tool =
        os::LocalSocketServer::Listen(SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\Skein"));
    ASSERT_TRUE(tool.IsValid());
    for (const auto& frame : frames) {
        // Reads until the peer closes or 5 s pass with no data, so the expected bytes are one
        // whole connection: the 16-byte header followed by the payload.
        auto received = std::async(std::launch::async, [&tool] {
            os::LocalSocket connection = tool.Accept(5000);
            std::string bytes;
            char buffer[256];
            long got;
            while ((got = connection.ReadSome(buffer, sizeof(buffer), 5000)) > 0) {
                bytes.append(buffer, static_cast<size_t>(got));
            }
            return bytes;
        });
        EXPECT_EQ(CSingleton<Skein::SkeinHelperNamedPipeSender>::Instance()->Send(frame.type, frame.payload),
                  0);
        EXPECT_EQ(received.get(), frame.header + frame.payload) << frame.type;
    }
}

TEST_F(SkeinHelperImpTest, ReplacedDelegateIsReleasedAndCallbacksWithoutOneAreDropped) {
    // The weak pointer shows whether the helper still holds the delegate once the test's own
    // reference is gone.
    auto first = std::make_shared<RecordingDelegate>();
    std::weak_ptr<RecordingDelegate> watch = first;
    Skein::SetUserDelegate(first);
    first.reset();
    ASSERT_FALSE(watch.expired());
    Skein::SetUserDelegate(nullptr);
    // Setting a null delegate releases the last reference held by the helper.
    EXPECT_TRUE(watch.expired());
    // With no delegate, both callbacks must return without effect; the suite delegate is then put
    // back.
    Imp()->KillApp();
    Imp()->InformUserLogUploadCompleted(L"1", L"x");
    Skein::SetUserDelegate(s_delegate);
}

// A default configuration with three fields set: the record has 20 members, the wide logDir is
// converted to UTF-8 (é becomes C3 A9), unset texts are empty and appLang is "en".
TEST(SkeinHelperGetJsonValueTest, NotSetValuesGiveEmptyTexts) {
    Skein::SkeinInitialConfiguration configuration;
    configuration.domainId = 42;
    configuration.proxyPort = 8080;
    configuration.logDir = L"/var/log/\u00e9";
    const Json::Value record = Skein::GetJsonValue(configuration);
    EXPECT_EQ(record.size(), 20u);
    EXPECT_EQ(record["domainId"], 42);
    EXPECT_EQ(record["proxyPort"], 8080);
    EXPECT_EQ(record["logDir"], "/var/log/\xc3\xa9");
    EXPECT_EQ(record["service"], "");
    EXPECT_EQ(record["serviceId"], "");
    EXPECT_EQ(record["serverType"], "");
    EXPECT_EQ(record["appLang"], "en");
}

}  // namespace
