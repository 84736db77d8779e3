#include "ToolManager.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "CCommAgentRequest.h"
#include "CommandBase.h"
#include "HTTPConnection.h"
#include "SkeinConfiguration.h"
#include "ToolMessage.h"
#include "support/HelperPipe.h"
#include "support/JobDrain.h"
#include "support/RecordingUi.h"
#include "support/ToolTestBase.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStoragePrefix = "/k/Corvane/r/";
constexpr const char* kFeedbackPrefix = "/skein/v1/feedback";
const std::string kQuit = "post 8001 0 0";
const std::string kShowProgress = "post 8003 0 0";
const std::string kShowFail = "post 8005 1 1";
const std::string kShowComplete = "post 8006 1 1";

// The helper's sender, as the tests use it to hand the tool its startup record.
class StartupSender : public CCommAgentRequest {
public:
    StartupSender() : CCommAgentRequest(1, L"\\\\.\\Pipe\\Skein") {}
};

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) << text;
    return value;
}

class ToolManagerTest : public ToolTestBase {
protected:
    ~ToolManagerTest() override { EndRun(); }

    // One run of the tool: a fresh manager and dialogs, as a newly started process has.
    void StartRun() {
        EndRun();
        ui = std::make_unique<RecordingUi>();
        manager = std::make_unique<ToolManager>(*ui);
        ui->SetCancelFilter([this](uint32_t message) { manager->PreTranslateMessage(message, 0, 0); });
        manager->Initialize();
    }
    void EndRun() {
        if (manager) {
            DrainJobs();
            manager->Stop();
            manager.reset();
        }
    }

    Json::Value Record(int type, int64_t selfId, const std::string& trackNo) const {
        Json::Value command;
        command["type"] = type;
        command["selfId"] = Json::Int64(selfId);
        command["ticketId"] = "tick";
        command["trackNo"] = trackNo;
        Json::Value record;
        record["userNo"] = "123";
        record["deviceId"] = "DEVICE";
        record["ticketId"] = "tick";
        record["serverType"] = "local";
        record["service"] = "Ferrow";
        record["serviceId"] = "Kestrel";
        record["cookie"] = "KESTREL_LOC=jp1; a=b";
        record["logDir"] = LogDir().string();
        record["appLang"] = "ko";
        record["userAgent"] = "KestrelTest/1.0";
        record["apiVersion"] = "7";
        record["deviceLanguage"] = "ko";
        record["acceptLanguage"] = "ko-KR";
        record["smartTranslate"] = "en";
        record["payload"] = Json::writeString(Json::StreamWriterBuilder(), command);
        return record;
    }

    // Runs the tool once on `record`, the test thread standing in for the job worker.
    void RunWith(const Json::Value& record, int64_t answer = kAgreementYes) {
        StartRun();
        ui->SetAnswer(answer);
        manager->OnStartupInfo(record);
    }

    std::vector<Json::Value> Reports() const {
        std::vector<Json::Value> reports;
        for (const testsupport::TestHttpServer::Request& request : server.RequestsTo(kFeedbackPrefix)) {
            reports.push_back(ParseJson(request.body));
        }
        return reports;
    }
    std::vector<int> Actions() const {
        std::vector<int> actions;
        for (const Json::Value& report : Reports()) {
            actions.push_back(report["clientAction"].asInt());
        }
        return actions;
    }
    size_t Uploads() const { return server.RequestsTo(kStoragePrefix).size(); }

    fs::path StateFile() const { return ConfigDir() / "123.json"; }
    Json::Value State() const {
        std::ifstream in(StateFile());
        std::stringstream text;
        text << in.rdbuf();
        return ParseJson(text.str());
    }

    std::unique_ptr<RecordingUi> ui;
    std::unique_ptr<ToolManager> manager;
    HelperPipe helper;
};

TEST_F(ToolManagerTest, FirstStartAsksUploadsAndReportsThroughThePipe) {
    StartRun();
    ASSERT_EQ(helper.WaitFor(ToolStarted, 5s).type, ToolStarted);
    ASSERT_EQ(StartupSender().Send(StartupInfo,
                                   Json::writeString(Json::StreamWriterBuilder(), Record(10, 501, "T-1"))),
              0);
    ASSERT_TRUE(ui->WaitFor(kShowComplete, 20s));
    DrainJobs();

    EXPECT_EQ(Actions(), (std::vector<int>{11, 50}));
    const std::vector<Json::Value> reports = Reports();
    EXPECT_FALSE(reports[0].isMember("logs"));
    EXPECT_EQ(reports[0]["selfId"].asInt64(), 501);
    EXPECT_EQ(reports[0]["deviceId"].asString(), "DEVICE");
    EXPECT_EQ(reports[0]["trackNo"].asString(), "T-1");
    EXPECT_GE(reports[0]["feebackTime"].asInt64(), reports[0]["receiveTime"].asInt64());
    EXPECT_GT(reports[0]["receiveTime"].asInt64(), 0);
    ASSERT_EQ(reports[1]["logs"].size(), 1u);
    EXPECT_EQ(reports[1]["logs"][0]["path"].asString(),
              server.BaseUrl() + server.RequestsTo(kStoragePrefix)[0].uri);

    const auto feedback = server.RequestsTo(kFeedbackPrefix)[0];
    EXPECT_EQ(feedback.method, "POST");
    EXPECT_EQ(feedback.Header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(feedback.Header("Accept-Language"), "ko-KR");
    EXPECT_EQ(feedback.Header("X-TRANSLATE-LANG"), "en");
    EXPECT_EQ(feedback.Header("Cookie"), "KESTREL_LOC=jp1; a=b");

    EXPECT_EQ(Uploads(), 1u);
    EXPECT_EQ(State()["userAgreement"].asInt(), 1);
    EXPECT_EQ(State()["logUploadResult"].asInt(), 1);
    EXPECT_EQ(State()["selfId"].asInt64(), 501);
    EXPECT_EQ(helper.WaitFor(UploadCompleted, 5s).type, UploadCompleted);

    const std::vector<std::string> events = ui->Events();
    const auto at = [&](const std::string& event) { return std::find(events.begin(), events.end(), event); };
    EXPECT_TRUE(at("language 1") < at("ask"));
    EXPECT_TRUE(at("idle 0") < at("ask"));
    EXPECT_TRUE(at("ask") < at(kShowProgress));
    EXPECT_TRUE(at(kShowProgress) < at("progress 100 0"));
    EXPECT_TRUE(at("progress 100 0") < at(kShowComplete));
    EXPECT_FALSE(ui->Has(kQuit));
}

TEST_F(ToolManagerTest, RepeatedRequestsFollowTheStateFile) {
    RunWith(Record(10, 501, "T-1"));
    ASSERT_TRUE(ui->Has(kShowComplete));

    // The same delivery again: nothing to do, no dialog.
    RunWith(Record(10, 501, "T-1"));
    EXPECT_FALSE(ui->Has("ask"));
    EXPECT_FALSE(ui->Has(kShowProgress));
    EXPECT_TRUE(ui->Has(kQuit));
    EXPECT_EQ(Uploads(), 1u);
    EXPECT_EQ(Actions(), (std::vector<int>{11, 50}));

    // A new delivery of the same request uploads again without asking.
    RunWith(Record(10, 501, "T-2"));
    EXPECT_FALSE(ui->Has("ask"));
    EXPECT_TRUE(ui->Has(kShowComplete));
    EXPECT_EQ(Uploads(), 2u);
    EXPECT_EQ(Actions(), (std::vector<int>{11, 50, 50}));
    EXPECT_EQ(State()["trackNo"].asString(), "T-2");

    // A different request asks again.
    RunWith(Record(10, 777, "T-1"));
    EXPECT_TRUE(ui->Has("ask"));
    EXPECT_EQ(Uploads(), 3u);
    EXPECT_EQ(Actions(), (std::vector<int>{11, 50, 50, 11, 50}));
    EXPECT_EQ(State()["selfId"].asInt64(), 777);
}

TEST_F(ToolManagerTest, RefusalIsReportedKeptAndEndsTheToolShortlyAfter) {
    RunWith(Record(10, 501, "T-1"), kAgreementNo);
    EXPECT_EQ(Actions(), (std::vector<int>{12}));
    EXPECT_EQ(State()["userAgreement"].asInt(), 2);
    EXPECT_TRUE(ui->WaitFor(kQuit, 5s));
    EXPECT_FALSE(ui->Has(kShowProgress));
    EXPECT_FALSE(ui->Has(kShowFail));

    // Asked once per request: the next Start ends without a dialog or report.
    RunWith(Record(10, 501, "T-2"));
    EXPECT_FALSE(ui->Has("ask"));
    EXPECT_TRUE(ui->WaitFor(kQuit, 5s));
    EXPECT_EQ(Actions(), (std::vector<int>{12}));

    // ReCollect uploads without asking and records the agreement.
    RunWith(Record(150, 501, "T-3"));
    EXPECT_FALSE(ui->Has("ask"));
    EXPECT_TRUE(ui->Has(kShowComplete));
    EXPECT_EQ(Actions(), (std::vector<int>{12, 50}));
    EXPECT_EQ(State()["userAgreement"].asInt(), 1);
    EXPECT_EQ(State()["logUploadResult"].asInt(), 1);
    EXPECT_EQ(Uploads(), 1u);
}

TEST_F(ToolManagerTest, RefusedConsentReportStoresNothing) {
    server.SetReply(kFeedbackPrefix, JsonReply(500));
    RunWith(Record(10, 501, "T-1"));
    EXPECT_TRUE(ui->Has(kShowFail));
    EXPECT_FALSE(ui->Has(kShowProgress));
    EXPECT_FALSE(fs::exists(StateFile()));
    EXPECT_EQ(Uploads(), 0u);
}

TEST_F(ToolManagerTest, UploadFailureShowsTheFailureDialog) {
    server.SetReply(kStoragePrefix, JsonReply(500));
    RunWith(Record(10, 501, "T-1"));
    EXPECT_TRUE(ui->Has("closeProgress"));
    EXPECT_TRUE(ui->Has(kShowFail));
    EXPECT_FALSE(ui->Has(kShowComplete));
    EXPECT_EQ(Actions(), (std::vector<int>{11}));
    // The forced close of the progress dialog asked for a cancel, which records the run as failed.
    EXPECT_TRUE(ui->Has("post 8002 0 0"));
    EXPECT_EQ(State()["logUploadResult"].asInt(), 2);
    EXPECT_EQ(ZipsLeft(), 0u);
}

TEST_F(ToolManagerTest, EmptyLogFolderIsAFailureNotASentPackage) {
    fs::remove_all(LogDir());
    fs::create_directories(LogDir() / "empty");
    RunWith(Record(10, 501, "T-1"));
    EXPECT_TRUE(ui->Has("closeProgress"));
    EXPECT_TRUE(ui->Has(kShowFail));
    EXPECT_FALSE(ui->Has(kShowComplete));
    EXPECT_EQ(Actions(), (std::vector<int>{11}));  // consent only: nothing was uploaded
    EXPECT_EQ(Uploads(), 0u);
    // As for any run that ends early, the forced close of the progress dialog records it as failed.
    EXPECT_EQ(State()["logUploadResult"].asInt(), 2);
    EXPECT_EQ(ZipsLeft(), 0u);
}

TEST_F(ToolManagerTest, RefusedUploadReportCountsAsFailed) {
    RunWith(Record(10, 501, "T-1"));
    server.SetReply(kFeedbackPrefix, JsonReply(503));
    RunWith(Record(10, 501, "T-2"));
    EXPECT_TRUE(ui->Has(kShowFail));
    EXPECT_TRUE(ui->Has("closeProgress"));
    EXPECT_EQ(State()["logUploadResult"].asInt(), 2);
}

TEST_F(ToolManagerTest, CancelRequestStopsTheUploadAndRecordsIt) {
    RunWith(Record(10, 501, "T-1"));
    StartRun();
    ui->SetAnswer(kAgreementYes);
    server.SetReply(kStoragePrefix, JsonReply(200, 4000ms));
    auto run = std::async(std::launch::async, [this] { manager->OnStartupInfo(Record(10, 501, "T-2")); });
    ASSERT_TRUE(server.WaitForRequests(kStoragePrefix, 2, 10s));
    manager->PreTranslateMessage(WM_TOOL_CANCEL_UPLOAD, 0, 0);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(State()["logUploadResult"].asInt(), 2);
    EXPECT_TRUE(ui->WaitFor(kQuit, 5s));
    EXPECT_FALSE(ui->Has(kShowFail));
    EXPECT_EQ(Actions(), (std::vector<int>{11, 50}));
}

TEST_F(ToolManagerTest, HostEndingWhileAskingRecordsNothing) {
    StartRun();
    ui->SetAnswer(2);
    ui->SetOnAsk([this] { manager->Finish(); });
    manager->OnStartupInfo(Record(10, 501, "T-1"));
    EXPECT_TRUE(Reports().empty());
    EXPECT_FALSE(fs::exists(StateFile()));
    EXPECT_FALSE(ui->Has(kShowProgress));
    EXPECT_TRUE(ui->Has("closeAll"));
    EXPECT_FALSE(manager->IsInitialized());
}

// A finish (host gone, quit request) that arrives after the user agreed but before the upload began
// stops the run: nothing is packed, shown or sent after it.
TEST_F(ToolManagerTest, FinishAfterConsentPacksAndSendsNothing) {
    const struct {
        const char* name;
        int64_t selfId;
        bool finishWhileAsking;  // else while the consent report is on its way
    } cases[] = {{"answer and finish cross", 501, true}, {"finish during the consent report", 502, false}};
    for (const auto& testCase : cases) {
        const size_t reportsBefore = Actions().size();
        StartRun();
        ui->SetAnswer(kAgreementYes);
        if (testCase.finishWhileAsking) {
            ui->SetOnAsk([this] { manager->Finish(); });
            manager->OnStartupInfo(Record(10, testCase.selfId, "T-1"));
        } else {
            server.SetReply(kFeedbackPrefix, JsonReply(200, 1000ms));
            auto run = std::async(std::launch::async,
                                  [&] { manager->OnStartupInfo(Record(10, testCase.selfId, "T-1")); });
            ASSERT_TRUE(server.WaitForRequests(kFeedbackPrefix, reportsBefore + 1, 10s)) << testCase.name;
            manager->Finish();
            ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << testCase.name;
            server.SetReply(kFeedbackPrefix, JsonReply(200));
        }
        const std::vector<int> actions = Actions();
        EXPECT_EQ(std::vector<int>(actions.begin() + reportsBefore, actions.end()), std::vector<int>{11})
            << testCase.name;
        EXPECT_EQ(Uploads(), 0u) << testCase.name;
        EXPECT_EQ(ZipsLeft(), 0u) << testCase.name;
        EXPECT_FALSE(ui->Has(kShowProgress)) << testCase.name;
        EXPECT_FALSE(ui->Has("progress 0 0")) << testCase.name;
        EXPECT_TRUE(ui->Has(kQuit)) << testCase.name;
        // The answer the user gave still counts for the next run.
        EXPECT_EQ(State()["userAgreement"].asInt(), 1) << testCase.name;
        EXPECT_EQ(State()["selfId"].asInt64(), testCase.selfId) << testCase.name;
    }
}

// A finish that arrives while the log folder is being packed stops the packing within a block: the
// run ends long before the pack would have, and no zip or part of one is left.
TEST_F(ToolManagerTest, FinishWhilePackingStopsThePackAndLeavesNoZip) {
    // Far more incompressible data than can be packed in the time allowed below (hard links: each
    // is packed in full, the disk holds one copy).
    std::mt19937 random(5);
    std::string noise(size_t{16} << 20, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    fs::create_directories(LogDir() / "dumps");
    std::ofstream(LogDir() / "dumps" / "0.bin", std::ios::binary) << noise;
    for (int i = 1; i < 48; ++i) {
        fs::create_hard_link(LogDir() / "dumps" / "0.bin", LogDir() / "dumps" / (std::to_string(i) + ".bin"));
    }
    StartRun();
    ui->SetAnswer(kAgreementYes);
    auto run = std::async(std::launch::async, [this] { manager->OnStartupInfo(Record(10, 501, "T-1")); });
    const auto packing = [this] {
        for (int i = 0; i < 2000 && ZipsLeft() == 0; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        return ZipsLeft() > 0;
    };
    ASSERT_TRUE(packing());
    manager->Finish();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ZipsLeft(), 0u);
    EXPECT_EQ(Uploads(), 0u);
    EXPECT_FALSE(ui->Has("progress 30 10"));
    EXPECT_TRUE(ui->Has(kQuit));
}

TEST_F(ToolManagerTest, ForgettingCommandsDeleteTheStateAndEnd) {
    for (int type : {40, 60, 100}) {
        RunWith(Record(10, 501, "T-1"));
        ASSERT_TRUE(fs::exists(StateFile()));
        RunWith(Record(type, 501, "T-1"));
        EXPECT_FALSE(fs::exists(StateFile())) << type;
        EXPECT_TRUE(ui->Has(kQuit)) << type;
    }
}

TEST_F(ToolManagerTest, CommandsWithoutWorkKeepWaitingOrEnd) {
    RunWith(Record(10, 501, "T-1"));
    for (int type : {30, 50}) {
        RunWith(Record(type, 501, "T-1"));
        EXPECT_FALSE(ui->Has(kQuit)) << type;
        EXPECT_TRUE(manager->IsInitialized()) << type;
        EXPECT_TRUE(fs::exists(StateFile())) << type;
    }
    RunWith(Record(20, 501, "T-1"));
    EXPECT_TRUE(ui->Has(kQuit));
}

TEST_F(ToolManagerTest, ProxyIsUsedOnlyWithAHost) {
    testsupport::TestHttpServer proxy(testsupport::TestHttpServer::Options{.keepAlive = false});
    proxy.SetReply("", JsonReply(500));
    const int proxyPort = std::stoi(proxy.BaseUrl().substr(proxy.BaseUrl().rfind(':') + 1));
    Json::Value record = Record(10, 501, "T-1");
    record["proxyPort"] = proxyPort;
    record["proxyType"] = 0;

    // No host: the port alone sets nothing, the report goes straight to the server.
    record["proxyHost"] = "";
    RunWith(record);
    EXPECT_EQ(Actions(), (std::vector<int>{11, 50}));
    EXPECT_TRUE(proxy.Requests().empty());

    // With a host every request goes through it (libcurl never proxies 127.0.0.1, so the server is
    // named by a name only the proxy sees).
    SkeinConfiguration::SetServerBaseUrl("http://feedback.invalid");
    record["proxyHost"] = "127.0.0.1";
    record["payload"] = R"({"type": 10, "selfId": 502, "ticketId": "tick", "trackNo": "T-1"})";
    RunWith(record);
    HTTPClient::HTTPConnection::SetProxyServer("", 0, "", "");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].uri, std::string("http://feedback.invalid") + kFeedbackPrefix);
}

TEST_F(ToolManagerTest, StartWhileCollectingIsDropped) {
    StartRun();
    ui->SetIdle(false);
    manager->OnStartupInfo(Record(10, 501, "T-1"));
    EXPECT_FALSE(ui->Has("ask"));
    EXPECT_FALSE(ui->Has(kQuit));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ToolManagerTest, IncompleteStartupRecordEndsWithoutAWindow) {
    for (const char* key : {"userNo", "deviceId", "serverType", "cookie", "logDir"}) {
        Json::Value record = Record(10, 501, "T-1");
        record.removeMember(key);
        RunWith(record);
        EXPECT_TRUE(ui->Has(kQuit)) << key;
        EXPECT_FALSE(ui->Has("ask")) << key;
        EXPECT_FALSE(ui->Has("language 1")) << key;
    }
    for (const char* payload : {"", "not a command", "{\"selfId\": 1}"}) {
        Json::Value record = Record(10, 501, "T-1");
        record["payload"] = payload;
        RunWith(record);
        EXPECT_TRUE(ui->Has(kQuit)) << payload;
        EXPECT_FALSE(ui->Has("ask")) << payload;
    }
    EXPECT_TRUE(server.Requests().empty());
}

// The state and the package of the user's logs would otherwise go to a folder under /tmp that another
// user of the machine may have made.
TEST_F(ToolManagerTest, WithoutAFolderOfThisUserTheCommandIsRefused) {
    SkeinConfiguration::SetLocalDirectory(L"");
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    RunWith(Record(10, 501, "T-1"));
    EXPECT_TRUE(ui->Has(kQuit));
    EXPECT_FALSE(ui->Has("ask"));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ToolManagerTest, UserNumberThatIsNotAPlainNumberNamesNoFile) {
    // An End command deletes the user's state file, named by the user number: "../victim" would name
    // a file outside the configuration folder.
    const fs::path victim = ConfigDir().parent_path() / "victim.json";
    std::ofstream(victim) << "{}";
    for (const char* userNo : {"../victim", "/tmp/x", "12/../../victim", "", "12a", "-5", "1.5"}) {
        Json::Value record = Record(100, 501, "T-1");
        record["userNo"] = userNo;
        RunWith(record);
        EXPECT_TRUE(ui->Has(kQuit)) << userNo;
        EXPECT_TRUE(fs::exists(victim)) << userNo;
    }
    // A plain number, given as a JSON number too, is a user number.
    Json::Value record = Record(100, 501, "T-1");
    record["userNo"] = 123;
    std::ofstream(StateFile()) << "{}";
    RunWith(record);
    EXPECT_FALSE(fs::exists(StateFile()));
}

TEST_F(ToolManagerTest, RecordThatIsNotJsonIsAnsweredAsInvalid) {
    StartRun();
    ASSERT_EQ(StartupSender().Send(StartupInfo, "not json"), 0);
    EXPECT_EQ(helper.WaitFor(InvalidStartupInfo, 5s).type, InvalidStartupInfo);
    DrainJobs();
    EXPECT_TRUE(manager->IsInitialized());
    EXPECT_FALSE(ui->Has(kQuit));
}

TEST_F(ToolManagerTest, FinishEndsTheLoopThroughTheQuitMessage) {
    StartRun();
    const uint32_t dialogs[] = {WM_TOOL_SHOW_PROGRESS, WM_TOOL_SHOW_LOADING, WM_TOOL_SHOW_FAIL,
                                WM_TOOL_SHOW_COMPLETE, WM_TOOL_ASK_AGREEMENT};
    for (uint32_t message : dialogs) {
        EXPECT_FALSE(manager->PreTranslateMessage(message, 1, 1)) << std::hex << message;
    }
    manager->Finish();
    EXPECT_FALSE(manager->IsInitialized());
    EXPECT_TRUE(manager->GetUploader().IsCancelled());
    EXPECT_EQ(ui->Events(), (std::vector<std::string>{"closeAll", "idle 1", kQuit}));
    EXPECT_FALSE(manager->PreTranslateMessage(WM_TOOL_QUIT, 0, 0));
    EXPECT_TRUE(ui->Has("quit 0"));
    // Once finishing no dialog opens: a result dialog requested twice, a late consent question.
    for (uint32_t message : dialogs) {
        EXPECT_TRUE(manager->PreTranslateMessage(message, 1, 1)) << std::hex << message;
    }
    EXPECT_TRUE(manager->IsFinishing());

    // After the finish sequence a late record is ignored.
    manager->OnStartupInfo(Record(10, 501, "T-1"));
    EXPECT_FALSE(ui->Has("ask"));
}

}  // namespace
