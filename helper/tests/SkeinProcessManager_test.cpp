/*
 * Drives the SkeinProcessManager singleton through its Initial, Starting, Running and Terminated
 * states against a real child tool, installed in each test's own folder and steered by control
 * files: hold delays its ToolStarted report until go appears, and exit ends it. The tests check
 * when the startup record goes out. It is saved while the tool starts, sent once the tool reports
 * itself, sent straight over while it runs, and refused after a failed launch. They count starts
 * and inspect payloads from what the tool writes back: its launches, its arguments and the records
 * it received. The helper is initialised in each SetUp and uninitialised once for the suite.
 */
#include "SkeinProcessManager.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include "CCommAgentRequest.h"
#include "SkeinConfiguration.h"
#include "SkeinHelper.h"
#include "SkeinHelperImp.h"
#include "os/Process.h"
#include "testing/HelperSession.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace testsupport;
using Skein::SkeinProcessManager;

// The names GetCurrentStateName returns; StateIs compares against these.
constexpr char kInitial[] = "Initial State";
constexpr char kStarting[] = "Starting State";
constexpr char kRunning[] = "Running State";
constexpr char kTerminated[] = "Terminated State";

// The result of parse is ignored, so a record that does not parse shows up as failing field
// comparisons, not as a parse error.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// The helper initialised with a tool root of the test's own; the stand-in tool plays the tool.
class SkeinProcessManagerTest : public testing::Test {
protected:
    // The suite folder lives on the heap so that it outlasts every test's own m_folder.
    static void SetUpTestSuite() {
        s_suiteFolder = new TempFolder();
        IsolateEnvironment(s_suiteFolder->Path());
    }
    static void TearDownTestSuite() {
        // The helper is uninitialised before its suite folder is deleted.
        Skein::UnInitialize();
        delete s_suiteFolder;
    }

    void SetUp() override {
        m_root = m_folder.Make("root");
        // The spaces let the args check show that the path reaches the tool as one argument.
        m_config = m_folder.Make("config dir with spaces");
        InstallStandInTool(m_root);
        ASSERT_TRUE(Skein::Initialize(MakeConfiguration(m_root, m_config)));
        const std::string state = Manager()->GetCurrentStateName();
        // The manager singleton keeps its state between tests, so a test starts from Initial
        // (nothing launched yet) or Terminated (left by an earlier test).
        ASSERT_TRUE(state == kInitial || state == kTerminated) << state;
    }

    void TearDown() override {
        // Whatever the test left running ends here, through the tool's own exit or a stop.
        Touch(m_root / "go");
        Touch(m_root / "exit");
        EXPECT_TRUE(WaitUntil(
            [] {
                const std::string state = Manager()->GetCurrentStateName();
                return state == kInitial || state == kTerminated;
            },
            std::chrono::seconds(15)));
    }

    static SkeinProcessManager* Manager() { return CSingleton<SkeinProcessManager>::Instance(); }
    static Skein::SkeinHelperImp* Imp() { return CSingleton<Skein::SkeinHelperImp>::Instance(); }
    static bool StateIs(const char* name) { return Manager()->GetCurrentStateName() == name; }

    // The payload field tells apart the records the tool saves, while the rest stays the helper's
    // own startup record.
    Json::Value RecordWithPayload(const std::string& payload) const {
        Json::Value record = Imp()->GetStartupRecord();
        record["payload"] = payload;
        return record;
    }

    static TempFolder* s_suiteFolder;
    TempFolder m_folder;
    fs::path m_root;
    fs::path m_config;
};

TempFolder* SkeinProcessManagerTest::s_suiteFolder = nullptr;

TEST_F(SkeinProcessManagerTest, RecordIsSentExactlyOnceAfterToolStarted) {
    // hold keeps the tool from reporting ToolStarted, which keeps the manager in Starting.
    Touch(m_root / "hold");
    ASSERT_TRUE(Imp()->StartSkeinProcAndSendInitialData());
    ASSERT_TRUE(
        WaitUntil([&] { return Launches(m_root) == 1 && StateIs(kStarting); }, std::chrono::seconds(15)));
    // The record job ran too (saved); the tool has not said it is up, so nothing was sent.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_root / "args-1"); }, std::chrono::seconds(15)));
    EXPECT_EQ(Records(m_root), 0);

    // With go the tool reports ToolStarted, and the manager moves to Running and sends the saved
    // record.
    Touch(m_root / "go");
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));
    EXPECT_TRUE(StateIs(kRunning));
    const Json::Value received = Parse(Record(m_root, 1));
    EXPECT_EQ(received["userNo"], "123");
    // The same ticketId shows that the record sent is the helper's startup record.
    EXPECT_EQ(received["ticketId"], Imp()->GetStartupRecord()["ticketId"]);

    // A later record goes straight over; the first one never comes twice.
    ASSERT_TRUE(Manager()->SendStartupInfo(RecordWithPayload("marker")));
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 2; }, std::chrono::seconds(15)));
    EXPECT_EQ(Parse(Record(m_root, 2))["payload"], "marker");
    EXPECT_EQ(Launches(m_root), 1);

    // The command line carries the configuration folder as one argument.
    EXPECT_EQ(ReadText(m_root / "args-1"), "/Config=" + m_config.string() + "\n");
}

TEST_F(SkeinProcessManagerTest, OnlyTheLaterOfTwoRecordsWhileStartingIsSent) {
    Touch(m_root / "hold");
    // Started directly, without a record, so both records below arrive while Starting.
    ASSERT_TRUE(Manager()->StartSkeinProcess(nullptr, m_root.wstring(), m_config.wstring()));
    EXPECT_TRUE(StateIs(kStarting));
    EXPECT_TRUE(Manager()->SendStartupInfo(RecordWithPayload("first")));
    EXPECT_TRUE(Manager()->SendStartupInfo(RecordWithPayload("second")));
    // Starting or running: a second start is refused and launches nothing.
    EXPECT_FALSE(Manager()->StartSkeinProcess(nullptr, m_root.wstring(), m_config.wstring()));

    Touch(m_root / "go");
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));
    // Only one record is kept while starting; the later one replaced the first.
    EXPECT_EQ(Parse(Record(m_root, 1))["payload"], "second");
    // The saved record was consumed when it was sent, so nothing is left to resend.
    EXPECT_FALSE(Manager()->SendSavedStartupInfo());
    EXPECT_FALSE(Manager()->StartSkeinProcess(nullptr, m_root.wstring(), m_config.wstring()));
    ASSERT_TRUE(Manager()->SendStartupInfo(RecordWithPayload("marker")));
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 2; }, std::chrono::seconds(15)));
    EXPECT_EQ(Parse(Record(m_root, 2))["payload"], "marker");
    EXPECT_EQ(Launches(m_root), 1);
}

TEST_F(SkeinProcessManagerTest, RunningToolIsFoundInsteadOfLaunchedAgain) {
    // A tool that is already up (started by someone else) and has not reported itself.
    Touch(m_root / "hold");
    // Spawned by the test, not by the manager; hold keeps it from reporting itself.
    os::Process external = os::Process::Spawn((m_root / "Skeinery").string(), {});
    ASSERT_TRUE(external.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return Launches(m_root) == 1; }, std::chrono::seconds(15)));

    ASSERT_TRUE(Imp()->StartSkeinProcAndSendInitialData());
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));
    EXPECT_TRUE(StateIs(kRunning));
    // The manager took the external process as its tool instead of launching one.
    EXPECT_EQ(Manager()->GetProcessInfo().processId, external.Pid());
    EXPECT_EQ(Launches(m_root), 1);

    Touch(m_root / "exit");
    // The state reaches Terminated even though the manager never launched this process.
    EXPECT_TRUE(external.Wait(10000));
    ASSERT_TRUE(WaitUntil([] { return StateIs(kTerminated); }, std::chrono::seconds(15)));
}

TEST_F(SkeinProcessManagerTest, ToolThatExitedIsLaunchedAgainForTheNextRecord) {
    ASSERT_TRUE(Imp()->StartSkeinProcAndSendInitialData());
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));

    Touch(m_root / "exit");
    ASSERT_TRUE(WaitUntil([] { return StateIs(kTerminated); }, std::chrono::seconds(15)));
    EXPECT_FALSE(Manager()->IsProcessRunning());
    // After Terminated the manager holds no process handle.
    EXPECT_EQ(Manager()->GetProcessInfo().process, nullptr);

    // From Terminated a new start launches a second tool and sends the record again.
    ASSERT_TRUE(Imp()->StartSkeinProcAndSendInitialData());
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 2; }, std::chrono::seconds(15)));
    EXPECT_EQ(Launches(m_root), 2);
    EXPECT_TRUE(StateIs(kRunning));
    EXPECT_TRUE(Manager()->IsProcessRunning());
}

// A tool that ends before it reports ToolStarted (a crash, a second instance) is noticed: the
// manager leaves Starting, the child is reaped and the next command launches a new tool.
TEST_F(SkeinProcessManagerTest, ToolThatDiesBeforeItStartedIsNoticedAndReplaced) {
    Touch(m_root / "hold");
    ASSERT_TRUE(Imp()->StartSkeinProcAndSendInitialData());
    ASSERT_TRUE(
        WaitUntil([&] { return Launches(m_root) == 1 && StateIs(kStarting); }, std::chrono::seconds(15)));
    // The pid is kept to check afterwards that the ended child was reaped.
    const int pid = Manager()->GetProcessInfo().processId;
    ASSERT_GT(pid, 0);

    Touch(m_root / "exit");
    ASSERT_TRUE(WaitUntil([] { return StateIs(kTerminated); }, std::chrono::seconds(15)));
    EXPECT_EQ(Manager()->GetProcessInfo().process, nullptr);
    // /proc/<pid> stays while the ended child is a zombie, so its removal shows the manager waited
    // on it.
    EXPECT_TRUE(
        WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, std::chrono::seconds(15)))
        << "the child was left as a zombie";
    EXPECT_EQ(Records(m_root), 0);

    // Without hold the next tool reports itself at once.
    fs::remove(m_root / "hold");
    ASSERT_TRUE(Imp()->StartSkeinProcAndSendInitialData());
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(Launches(m_root), 2);
    EXPECT_TRUE(StateIs(kRunning));
}

TEST_F(SkeinProcessManagerTest, StopWhileStartingEndsTheToolOnceItIsUp) {
    Touch(m_root / "hold");
    ASSERT_TRUE(Manager()->StartSkeinProcess(nullptr, m_root.wstring(), m_config.wstring()));
    const std::shared_ptr<os::Process> tool = Manager()->GetProcessInfo().process;
    ASSERT_NE(tool, nullptr);
    // A stop during Starting only marks a pending stop; the tool keeps running until it reports
    // ToolStarted, and then the manager ends it.
    Manager()->StopSkeinProcess();
    EXPECT_TRUE(Manager()->IsPendingToStopProcess());
    EXPECT_TRUE(StateIs(kStarting));
    EXPECT_TRUE(tool->IsRunning());

    Touch(m_root / "go");
    ASSERT_TRUE(WaitUntil([] { return StateIs(kTerminated); }, std::chrono::seconds(15)));
    EXPECT_FALSE(Manager()->IsPendingToStopProcess());
    EXPECT_TRUE(tool->Wait(10000));
}

TEST_F(SkeinProcessManagerTest, StopWhileRunningTerminatesTheTool) {
    ASSERT_TRUE(Imp()->StartSkeinProcAndSendInitialData());
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));
    const std::shared_ptr<os::Process> tool = Manager()->GetProcessInfo().process;
    ASSERT_NE(tool, nullptr);
    Manager()->StopSkeinProcess();
    // A stop while Running reaches Terminated before the call returns; the process itself ends
    // within ten seconds.
    EXPECT_TRUE(StateIs(kTerminated));
    EXPECT_TRUE(tool->Wait(10000));
}

TEST_F(SkeinProcessManagerTest, ToolAskingForTheRecordIsStartedAndGetsIt) {
    // What a tool that has just updated itself sends before it exits.
    class ToolSender : public CCommAgentRequest {
    public:
        // The same client number and pipe name as the tool's own sender, so the helper takes this
        // request as coming from a tool.
        ToolSender() : CCommAgentRequest(2, L"\\\\.\\Pipe\\SkeinHelper") {}
    } tool;
    // No tool runs and no hold is set: the request makes the helper launch one and send the record
    // once it reports itself.
    ASSERT_EQ(tool.Send(RequestStartupInfo, ""), 0);
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(Parse(Record(m_root, 1))["userNo"], "123");
    EXPECT_EQ(Launches(m_root), 1);
}

// A tool that has updated itself without replacing its program file (only its texts were newer) asks
// for the updated tool while it still runs, no longer listening: the record goes to a new tool.
TEST_F(SkeinProcessManagerTest, AToolEndingAfterItsUpdateIsNotTakenForTheRunningOne) {
    Touch(m_root / "hold");
    os::Process ending = os::Process::Spawn((m_root / "Skeinery").string(), {});
    ASSERT_TRUE(ending.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return Launches(m_root) == 1; }, std::chrono::seconds(15)));

    // updated makes the first tool stop listening, ask for the record with its pid and end half a
    // second later; the helper launches a second tool rather than reuse the ending one.
    Touch(m_root / "updated");
    ASSERT_TRUE(WaitUntil([&] { return Launches(m_root) == 2; }, std::chrono::seconds(15)));
    EXPECT_TRUE(ending.Wait(0));
    Touch(m_root / "go");
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(Parse(Record(m_root, 1))["userNo"], "123");
    EXPECT_TRUE(StateIs(kRunning));
    // The running process is the new launch, not the one that asked.
    EXPECT_NE(Manager()->GetProcessInfo().processId, ending.Pid());
}

TEST_F(SkeinProcessManagerTest, FailedLaunchDropsTheRecordAndStartsOverNextTime) {
    // The folder has no tool in it, so the launch fails.
    const fs::path empty = m_folder.Make("no tool here");
    // From Initial the failed start reports false; from Terminated the restart itself reports true.
    const bool fromInitial = StateIs(kInitial);
    EXPECT_EQ(Manager()->StartSkeinProcess(nullptr, empty.wstring(), m_config.wstring()), !fromInitial);
    EXPECT_TRUE(StateIs(kTerminated));
    // After the failed launch a record is refused rather than saved, and nothing is left to send.
    EXPECT_FALSE(Manager()->SendStartupInfo(RecordWithPayload("dropped")));
    EXPECT_FALSE(Manager()->SendSavedStartupInfo());

    // Terminated → Initial → launch, with an empty configuration folder: no option at all.
    EXPECT_TRUE(Manager()->StartSkeinProcess(nullptr, m_root.wstring(), L""));
    ASSERT_TRUE(WaitUntil([&] { return StateIs(kRunning); }, std::chrono::seconds(15)));
    // m_root is fresh for this test, so this is its first launch, and the empty configuration
    // folder adds no argument.
    EXPECT_EQ(ReadText(m_root / "args-1"), "");
    ASSERT_TRUE(Manager()->SendStartupInfo(RecordWithPayload("kept")));
    ASSERT_TRUE(WaitUntil([&] { return Records(m_root) == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(Parse(Record(m_root, 1))["payload"], "kept");
}

}  // namespace
