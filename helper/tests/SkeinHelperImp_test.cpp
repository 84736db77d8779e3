#include "SkeinHelperImp.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>
#include <gtest/gtest.h>

#include "CCommAgentRequest.h"
#include "HelperTestSupport.h"
#include "SkeinConfiguration.h"
#include "SkeinHelper.h"
#include "StringConvert.h"

namespace {

using namespace helpertest;

constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef\n";
constexpr wchar_t kDeviceId[] = L"01234567-89AB-CDEF-0123-456789ABCDEF";

// Frames as the tool sends them.
class ToolSender : public CCommAgentRequest {
public:
    ToolSender() : CCommAgentRequest(2, L"\\\\.\\Pipe\\SkeinHelper") {}
};

class SkeinHelperImpTest : public testing::Test {
protected:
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

std::wstring Sha1Hex(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return StringToWString(Poco::DigestEngine::digestToHex(engine.digest()));
}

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
    EXPECT_TRUE(record["ticketId"].isString());
    EXPECT_FALSE(record.isMember("localDirectory"));
}

TEST_F(SkeinHelperImpTest, DeviceIdFallsBackToTheMachineIdWithoutAFirmwareTable) {
    EXPECT_EQ(Skein::GetDeviceID(), kDeviceId);
}

TEST_F(SkeinHelperImpTest, TicketIdIsTheDigestOfUserAndDeviceId) {
    const std::wstring expected = Sha1Hex("123_" + WStringToString(kDeviceId));
    EXPECT_EQ(Skein::GetTicketID(L"123"), expected);
    EXPECT_EQ(Skein::GetTicketID(L"123"), expected);
    // Without a user number the initialised user counts.
    EXPECT_EQ(Skein::GetTicketID(L""), expected);
    EXPECT_EQ(Imp()->GetStartupRecord()["ticketId"].asString(), WStringToString(expected));
    EXPECT_EQ(Skein::GetTicketID(L"456"), Sha1Hex("456_" + WStringToString(kDeviceId)));
}

TEST_F(SkeinHelperImpTest, InvalidConfigurationChangesNothing) {
    const Json::Value before = Imp()->GetStartupRecord();
    const auto* listener = Imp()->GetListener();
    Skein::SkeinInitialConfiguration invalid = Configuration();
    invalid.userNo = "999";
    invalid.cookie.clear();
    EXPECT_FALSE(Skein::Initialize(invalid));
    EXPECT_EQ(Imp()->GetStartupRecord(), before);
    EXPECT_EQ(Imp()->GetListener(), listener);
    EXPECT_TRUE(Imp()->IsInitialized());
}

TEST_F(SkeinHelperImpTest, SecondInitializeReplacesTheRecordAndKeepsTheListener) {
    const auto* listener = Imp()->GetListener();
    ASSERT_NE(listener, nullptr);
    Skein::SkeinInitialConfiguration other = Configuration();
    other.userNo = "777";
    ASSERT_TRUE(Skein::Initialize(other));
    EXPECT_EQ(Imp()->GetListener(), listener);
    EXPECT_EQ(Imp()->GetStartupRecord()["userNo"].asString(), "777");
    EXPECT_EQ(Skein::GetTicketID(L""), Sha1Hex("777_" + WStringToString(kDeviceId)));
    ASSERT_TRUE(Skein::Initialize(Configuration()));
    EXPECT_EQ(Imp()->GetListener(), listener);
}

TEST_F(SkeinHelperImpTest, InitializeWritesTheSharedConfiguration) {
    ASSERT_TRUE(SkeinConfiguration::ReadConfiguration((s_folder->Path() / "skeinconfig").wstring()));
    EXPECT_EQ(SkeinConfiguration::GetHostAppPath(), L"/opt/kestrel/KESTREL");
    EXPECT_EQ(SkeinConfiguration::GetBrandName(), L"Kestrel");
    EXPECT_EQ(SkeinConfiguration::GetServerType(), L"local");
    EXPECT_EQ(SkeinConfiguration::GetAppLang(), L"ko");
}

TEST_F(SkeinHelperImpTest, NothingIsQueuedWhileNotInitialized) {
    ASSERT_TRUE(Skein::UnInitialize());
    EXPECT_EQ(Imp()->GetListener(), nullptr);
    EXPECT_FALSE(Skein::ParseMessage(L""));
    EXPECT_FALSE(Skein::ParseMessage(L"{\"type\": 10}"));
    EXPECT_FALSE(Imp()->StartSkeinProcAndSendInitialData());
    // Identity works in both states.
    EXPECT_EQ(Skein::GetDeviceID(), kDeviceId);
    ASSERT_TRUE(Skein::Initialize(Configuration()));
    // An empty message asks for a poll, which is not a pushed command.
    EXPECT_FALSE(Skein::ParseMessage(L""));
    EXPECT_TRUE(Skein::Log(L"anything"));
}

TEST_F(SkeinHelperImpTest, ToolMessagesReachTheDelegateOnTheWorkerInOrder) {
    const size_t uploadsBefore = s_delegate->Uploads().size();
    const int killsBefore = s_delegate->Kills();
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

    ASSERT_TRUE(WaitUntil([&] { return s_delegate->Kills() > killsBefore; }));
    const auto uploads = s_delegate->Uploads();
    ASSERT_EQ(uploads.size(), uploadsBefore + 1);
    EXPECT_EQ(uploads.back().userId, L"123");
    EXPECT_EQ(uploads.back().logUrl, L"http://127.0.0.1/logs/a.zip");
    EXPECT_NE(uploads.back().thread, std::this_thread::get_id());
    EXPECT_EQ(s_delegate->Kills(), killsBefore + 1);
}

TEST_F(SkeinHelperImpTest, ReplacedDelegateIsReleasedAndCallbacksWithoutOneAreDropped) {
    auto first = std::make_shared<RecordingDelegate>();
    std::weak_ptr<RecordingDelegate> watch = first;
    Skein::SetUserDelegate(first);
    first.reset();
    ASSERT_FALSE(watch.expired());
    Skein::SetUserDelegate(nullptr);
    EXPECT_TRUE(watch.expired());
    Imp()->KillApp();
    Imp()->InformUserLogUploadCompleted(L"1", L"x");
    Skein::SetUserDelegate(s_delegate);
}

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
