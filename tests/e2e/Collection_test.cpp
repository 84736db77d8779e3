// The collection road across real processes: the host stand-in KESTREL (with the controller, the
// helper and the utilities from its "Skein" folder), the collection tool with its dialogs on a
// private X display, and the reference server. Dialogs are answered by clicking where a person
// would click.
#include <Poco/Zip/ZipArchive.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "DevServer.h"
#include "StandInHelper.h"
#include "os/Process.h"
#include "testing/ChildProgram.h"
#include "testing/HostRunner.h"
#include "testing/HostSession.h"
#include "testing/Json.h"
#include "testing/TempFolder.h"
#include "testing/ToolDialogs.h"
#include "testing/WaitUntil.h"
#include "testing/XvfbDisplay.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

const char* kUserNo = "10001";

class CollectionRoad : public testing::Test {
protected:
    void SetUp() override {
        const char* layout = std::getenv("KESTREL_E2E_LAYOUT");
        ASSERT_NE(layout, nullptr);
        m_layout = layout;
        m_tool = m_layout / "Skein" / "Skeinery";
        const auto& root = m_scratch.Path();
        ASSERT_FALSE(root.empty());
        const auto desktop =
            testsupport::PrivateDesktop(root, m_display, {"logs/net", "skein-config", "server"});
        ASSERT_TRUE(desktop) << "Xvfb did not start";
        m_environment = *desktop;

        ASSERT_TRUE(m_server.Start());
    }

    void TearDown() override {
        m_host.reset();
        testsupport::ExpectNoneLeft(m_tool);
    }

    // A log folder like the host client's: text logs and a larger binary file that compresses badly.
    void WriteLogs(std::size_t binaryBytes) {
        const auto logs = m_scratch.Path() / "logs";
        std::ofstream main(logs / "kestrel.log");
        for (int i = 0; i < 2000; ++i) main << "2026-12-13 10:00:00.000 [info] line " << i << '\n';
        std::ofstream(logs / "net" / "net.log") << "connected\n";
        std::mt19937 random(7);
        std::string bytes(binaryBytes, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        std::ofstream(logs / "media.bin", std::ios::binary) << bytes;
    }

    void StartHost(std::size_t binaryBytes = 64 * 1024) {
        WriteLogs(binaryBytes);
        const auto file =
            testsupport::WriteHostSettings(m_scratch.Path(), kUserNo, "KESTREL_LOC=jp1; session=e2e",
                                           m_scratch.Path() / "logs", ConfigDir(), m_server.BaseUrl());
        m_host = std::make_unique<HostRunner>(m_layout, m_scratch.Path(), m_environment);
        ASSERT_TRUE(m_host->Start(file, 30s)) << m_host->Output();
    }

    void PushStart(std::int64_t selfId, const std::string& trackNo) {
        m_host->Request("push {\"type\":10,\"selfId\":" + std::to_string(selfId) + ",\"ticketId\":\"" +
                        m_host->Ticket() + "\",\"trackNo\":\"" + trackNo + "\"}");
    }

    std::filesystem::path ConfigDir() const { return m_scratch.Path() / "skein-config"; }

    static std::string DescribeWindows(const std::vector<XvfbDisplay::Window>& windows) {
        std::set<std::string> sizes;
        for (const auto& window : windows) {
            sizes.insert(std::to_string(window.width) + "x" + std::to_string(window.height));
        }
        std::string text = "windows seen:";
        for (const auto& size : sizes) text += " " + size;
        return text + "\n";
    }

    bool ToolRunning() const { return !os::Process::FindByPath(m_tool.string()).empty(); }

    // Waits for a window of `shape`; every window seen on the way is added to `seen`.
    std::optional<XvfbDisplay::Window> WaitForDialog(DialogShape shape, std::chrono::milliseconds timeout,
                                                     std::vector<XvfbDisplay::Window>* seen = nullptr) {
        std::optional<XvfbDisplay::Window> found;
        WaitUntil(
            [&] {
                for (const auto& window : m_display.VisibleWindows()) {
                    if (seen) seen->push_back(window);
                    if (Is(window, shape)) found = window;
                }
                return found.has_value();
            },
            timeout, kSlowPoll);
        return found;
    }

    int DialogBuilds() const { return testsupport::DialogBuilds(m_host->Output()); }

    // Runs `push` and watches the display until a tool has started, taken its record and ended (or
    // `timeout`); true when it did so and no window was up at any look.
    template <typename Push>
    bool ToolEndsWithoutAWindow(Push push, std::chrono::milliseconds timeout) {
        const int before = DialogBuilds();
        push();
        bool windowSeen = false;
        const bool ended = WaitUntil(
            [&] {
                if (!m_display.VisibleWindows().empty()) windowSeen = true;
                return DialogBuilds() >= before + 2 && !ToolRunning();
            },
            timeout, kSlowPoll);
        return ended && !windowSeen && WaitToolEnded(5s);
    }

    bool WaitToolEnded(std::chrono::milliseconds timeout) {
        if (!WaitUntil([&] { return !ToolRunning(); }, timeout, kSlowPoll)) return false;
        // The helper learns of the exit from its own watcher a moment later; a command it receives
        // before then goes to the tool that has just gone. A person's next request is never that quick.
        std::this_thread::sleep_for(1s);
        return true;
    }

    std::vector<int> ClientActions() {
        std::vector<int> actions;
        for (const auto& report : m_server.State().Feedback()) {
            auto value = ParseJson(report);
            actions.push_back(value ? (*value)["clientAction"].asInt() : -1);
        }
        return actions;
    }

    Json::Value StateFile() {
        return ParseJson(ChildProgram::ReadFile(ConfigDir() / (std::string(kUserNo) + ".json")))
            .value_or(Json::Value());
    }

    // Zip files left in the tool's temporary folder.
    std::vector<std::filesystem::path> LeftoverZips() {
        std::vector<std::filesystem::path> zips;
        std::error_code ec;
        for (const auto& item : std::filesystem::recursive_directory_iterator(ConfigDir(), ec)) {
            if (item.path().extension() == ".zip") zips.push_back(item.path());
        }
        return zips;
    }

    // What the person saw, kept in KESTREL_E2E_SHOTS (when set) as <test>-<name>.png.
    void Screenshot(const std::string& name) {
        const char* folder = std::getenv("KESTREL_E2E_SHOTS");
        if (!folder) return;
        std::filesystem::create_directories(folder);
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        m_display.Screenshot(std::filesystem::path(folder) /
                             (std::string(test->name()) + "-" + name + ".png"));
    }

    TempFolder m_scratch{"kestrel-e2e"};
    std::filesystem::path m_layout;
    std::filesystem::path m_tool;
    ChildProgram::Overrides m_environment;
    XvfbDisplay m_display{1280, 1024};
    DevServer m_server{m_scratch.Path() / "server"};
    std::unique_ptr<HostRunner> m_host;
};

TEST_F(CollectionRoad, ARequestIsAskedOnceUploadedPerDeliveryAndAskedAgainForANewRequest) {
    // The storage answers slowly, so the progress dialog stays up long enough to be seen.
    m_server.State().SetFault(DevEndpoint::Storage, DevFault{0, 1500, std::nullopt});
    StartHost();

    // First delivery: consent, consent report, progress, upload, upload report, completion.
    PushStart(1001, "T-1");
    auto consent = WaitForDialog(kConsent, 60s);
    ASSERT_TRUE(consent) << m_host->Output();
    Screenshot("consent");
    ASSERT_TRUE(m_display.Click(*consent, kConsentYesX, kConsentButtonY));
    std::vector<XvfbDisplay::Window> seen;
    auto completion = WaitForDialog(kResult, 60s, &seen);
    ASSERT_TRUE(completion) << DescribeWindows(seen) << m_host->Output();
    Screenshot("completion");
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& window) {
        return Is(window, kProgress);
    })) << DescribeWindows(seen);
    std::vector<std::string> order;
    for (const auto& entry : m_server.State().Journal()) order.push_back(DevEndpointName(entry.endpoint));
    EXPECT_EQ(order, (std::vector<std::string>{"feedback", "storage", "feedback"}));
    EXPECT_EQ(ClientActions(), (std::vector<int>{11, 50}));

    auto uploads = m_server.State().Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    std::ifstream zip(uploads[0].file, std::ios::binary);
    Poco::Zip::ZipArchive archive(zip);
    std::set<std::string> names;
    for (auto it = archive.fileInfoBegin(); it != archive.fileInfoEnd(); ++it) {
        names.insert(std::filesystem::path(it->first).filename().string());
    }
    EXPECT_TRUE(names.count("kestrel.log") && names.count("net.log") && names.count("media.bin"));

    const std::string logUrl = m_server.BaseUrl() + "/storage/" + uploads[0].path + "?" + uploads[0].query;
    EXPECT_TRUE(m_host->WaitForOutput("HandleSetting setting: sendLog:" + logUrl + "\n", 10s))
        << m_host->Output();
    Json::Value state = StateFile();
    EXPECT_EQ(state["userAgreement"].asInt(), 1);
    EXPECT_EQ(state["logUploadResult"].asInt(), 1);

    ASSERT_TRUE(m_display.Click(*completion, kResultButtonX, kResultButtonY));
    ASSERT_TRUE(WaitToolEnded(20s));
    EXPECT_TRUE(LeftoverZips().empty());

    // The same delivery again: nothing to ask, nothing to upload.
    EXPECT_TRUE(ToolEndsWithoutAWindow([&] { PushStart(1001, "T-1"); }, 60s)) << m_host->Output();
    EXPECT_EQ(ClientActions().size(), 2u);
    EXPECT_EQ(m_server.State().Uploads().size(), 1u);

    // A new delivery of the same request: uploaded again without asking.
    PushStart(1001, "T-2");
    seen.clear();
    completion = WaitForDialog(kResult, 60s, &seen);
    if (!completion) Screenshot("no-completion");
    ASSERT_TRUE(completion) << DescribeWindows(seen) << m_host->Output();
    for (const auto& window : seen) EXPECT_FALSE(Is(window, kConsent));
    EXPECT_EQ(ClientActions(), (std::vector<int>{11, 50, 50}));
    EXPECT_EQ(m_server.State().Uploads().size(), 2u);
    ASSERT_TRUE(m_display.Click(*completion, kResultButtonX, kResultButtonY));
    ASSERT_TRUE(WaitToolEnded(20s));

    // Another request: asked again; No is reported, kept, and the tool ends shortly after.
    PushStart(1002, "T-1");
    consent = WaitForDialog(kConsent, 60s);
    ASSERT_TRUE(consent) << m_host->Output();
    ASSERT_TRUE(m_display.Click(*consent, kConsentNoX, kConsentButtonY));
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitToolEnded(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 5s);
    EXPECT_EQ(ClientActions(), (std::vector<int>{11, 50, 50, 12}));
    state = StateFile();
    EXPECT_EQ(state["userAgreement"].asInt(), 2);
    EXPECT_EQ(state["selfId"].asInt64(), 1002);

    // The refused request again: no question, no upload.
    EXPECT_TRUE(ToolEndsWithoutAWindow([&] { PushStart(1002, "T-1"); }, 60s)) << m_host->Output();
    EXPECT_EQ(ClientActions().size(), 4u);
    EXPECT_EQ(m_server.State().Uploads().size(), 2u);
}

TEST_F(CollectionRoad, ASecondToolExitsAndKillingTheHostEndsTheWaitingTool) {
    StartHost();
    PushStart(2001, "T-1");
    ASSERT_TRUE(WaitForDialog(kConsent, 60s)) << m_host->Output();

    auto second = ChildProgram::Start(m_tool.string(), {"/Config=" + ConfigDir().string()}, m_environment,
                                      m_scratch.Path() / "second-tool-output");
    ASSERT_TRUE(second.IsValid());
    ASSERT_TRUE(second.Wait(30000));
    EXPECT_EQ(second.ExitCode(), 183);
    EXPECT_TRUE(ToolRunning());

    m_host->Kill();
    EXPECT_TRUE(WaitToolEnded(20s));
    EXPECT_TRUE(ClientActions().empty());
    EXPECT_TRUE(m_server.State().Uploads().empty());
}

TEST_F(CollectionRoad, AStorageErrorShowsTheFailureDialogAndKeepsNoZip) {
    m_server.State().SetFault(DevEndpoint::Storage, DevFault{500, 0, std::nullopt});
    StartHost();
    PushStart(3001, "T-1");
    auto consent = WaitForDialog(kConsent, 60s);
    ASSERT_TRUE(consent) << m_host->Output();
    ASSERT_TRUE(m_display.Click(*consent, kConsentYesX, kConsentButtonY));
    auto failure = WaitForDialog(kResult, 60s);
    ASSERT_TRUE(failure);
    Screenshot("failure");

    EXPECT_EQ(ClientActions(), (std::vector<int>{11}));
    EXPECT_TRUE(m_server.State().Uploads().empty());
    EXPECT_EQ(m_host->Output().find("HandleSetting"), std::string::npos);
    EXPECT_NE(StateFile()["logUploadResult"].asInt(), 1);
    ASSERT_TRUE(m_display.Click(*failure, kResultButtonX, kResultButtonY));
    ASSERT_TRUE(WaitToolEnded(20s));
    EXPECT_TRUE(LeftoverZips().empty());
}

TEST_F(CollectionRoad, AConnectionDroppedDuringTheUploadEndsWithoutSuccessAndKeepsNoZip) {
    m_server.State().SetFault(DevEndpoint::Storage, DevFault{0, 0, 4096});
    StartHost(2 << 20);
    PushStart(4001, "T-1");
    auto consent = WaitForDialog(kConsent, 60s);
    ASSERT_TRUE(consent) << m_host->Output();
    ASSERT_TRUE(m_display.Click(*consent, kConsentYesX, kConsentButtonY));

    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& entry : m_server.State().Journal()) {
                if (entry.endpoint == DevEndpoint::Storage && entry.dropped) return true;
            }
            return false;
        },
        60s, kSlowPoll));
    // A failed transfer shows the failure dialog; a cancelled one ends quietly. Either way the tool ends.
    WaitUntil(
        [&] {
            if (!ToolRunning()) return true;
            for (const auto& window : m_display.VisibleWindows()) {
                if (Is(window, kResult)) m_display.Click(window, kResultButtonX, kResultButtonY);
            }
            return false;
        },
        30s, kSlowPoll);
    EXPECT_FALSE(ToolRunning());
    EXPECT_EQ(ClientActions(), (std::vector<int>{11}));
    EXPECT_EQ(m_host->Output().find("HandleSetting"), std::string::npos);
    EXPECT_TRUE(LeftoverZips().empty());
}

TEST_F(CollectionRoad, AStartupRecordWithoutLogFolderEndsTheToolWithoutAWindow) {
    // The same record with a log folder asks for consent, so a quiet end is the tool's own doing.
    for (const bool withLogDir : {true, false}) {
        SCOPED_TRACE(withLogDir ? "with logDir" : "without logDir");
        Json::Value record;
        record["userNo"] = kUserNo;
        record["deviceId"] = "00000000-0000-0000-0000-000000000001";
        record["ticketId"] = "t";
        record["serverType"] = "local";
        record["cookie"] = "KESTREL_LOC=jp1;";
        if (withLogDir) record["logDir"] = (m_scratch.Path() / "logs").string();
        record["payload"] = R"({"type":10,"selfId":5001,"ticketId":"t","trackNo":"T-1"})";
        StandInHelper helper(record.toStyledString());
        ASSERT_TRUE(helper.IsListening());

        auto tool = ChildProgram::Start(m_tool.string(), {"/Config=" + ConfigDir().string()}, m_environment,
                                        m_scratch.Path() / "tool-output");
        ASSERT_TRUE(tool.IsValid());
        bool windowSeen = false;
        const bool ended = WaitUntil(
            [&] {
                if (!m_display.VisibleWindows().empty()) windowSeen = true;
                return windowSeen || tool.Wait(0);
            },
            30s, kSlowPoll);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(helper.RecordSent());
        EXPECT_EQ(windowSeen, withLogDir);
        if (tool.IsRunning()) {
            tool.Terminate();
            tool.Wait(5000);
        }
    }
    EXPECT_TRUE(ClientActions().empty());
}

// The display goes away while the consent question is open (the X server ends, the user logs out):
// the tool ends within seconds, reports and keeps nothing, and its single-instance lock is free for
// the next tool.
TEST_F(CollectionRoad, TheToolEndsWhenItsDisplayGoesAwayWhileAsking) {
    Json::Value record;
    record["userNo"] = kUserNo;
    record["deviceId"] = "00000000-0000-0000-0000-000000000001";
    record["ticketId"] = "t";
    record["serverType"] = "local";
    record["cookie"] = "KESTREL_LOC=jp1;";
    record["logDir"] = (m_scratch.Path() / "logs").string();
    record["payload"] = R"({"type":10,"selfId":5002,"ticketId":"t","trackNo":"T-1"})";
    StandInHelper helper(record.toStyledString());
    ASSERT_TRUE(helper.IsListening());
    const auto output = m_scratch.Path() / "tool-output";
    auto tool =
        ChildProgram::Start(m_tool.string(), {"/Config=" + ConfigDir().string()}, m_environment, output);
    ASSERT_TRUE(tool.IsValid());
    ASSERT_TRUE(WaitForDialog(kConsent, 60s)) << ChildProgram::ReadFile(output);

    m_display.Stop();
    EXPECT_TRUE(tool.Wait(15000)) << "the tool outlived its display\n" << ChildProgram::ReadFile(output);

    // The next tool takes the lock (it then fails for want of a display, which is not "already running").
    auto next = ChildProgram::Start(m_tool.string(), {"/Config=" + ConfigDir().string()}, m_environment,
                                    m_scratch.Path() / "next-tool-output");
    ASSERT_TRUE(next.IsValid());
    ASSERT_TRUE(next.Wait(30000));
    EXPECT_NE(next.ExitCode(), 183);
    EXPECT_TRUE(ClientActions().empty());
    EXPECT_FALSE(StateFile().isMember("userAgreement") && StateFile()["userAgreement"].asInt() != 0);
}

}  // namespace
