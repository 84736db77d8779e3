// Faults on the collection road, end to end: the host stand-in KESTREL with the real controller, helper
// and tool (dialogs on a private X display, answered by clicks) against the reference server. Each case
// checks what the user and the host see, and what is left: the tool has ended, the collection state
// file parses, no zip stays, and the next request of a new host runs through.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "DevServer.h"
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

const char* kUserNo = "20001";

DevFault Fault(int status, int delayMs = 0, bool refuse = false) {
    DevFault fault;
    fault.status = status;
    fault.delayMs = delayMs;
    fault.refuse = refuse;
    return fault;
}

class CollectionRoadFaults : public testing::Test {
protected:
    void SetUp() override {
        const char* layout = std::getenv("KESTREL_E2E_LAYOUT");
        ASSERT_NE(layout, nullptr);
        m_layout = layout;
        m_tool = m_layout / "Skein" / "Skeinery";
        const auto& root = m_scratch.Path();
        ASSERT_FALSE(root.empty());
        const auto desktop = testsupport::PrivateDesktop(root, m_display, {"logs", "skein-config"});
        ASSERT_TRUE(desktop) << "Xvfb did not start";
        m_environment = *desktop;
        std::ofstream logs(root / "logs" / "kestrel.log");
        for (int i = 0; i < 20000; ++i) logs << "2026-12-13 10:00:00.000 [info] line " << i << '\n';
        ASSERT_TRUE(m_server.Start());
    }

    void TearDown() override {
        m_host.reset();
        testsupport::ExpectNoneLeft(m_tool);
    }

    void StartHost() {
        const auto file =
            testsupport::WriteHostSettings(m_scratch.Path(), kUserNo, "KESTREL_LOC=jp1; session=faults",
                                           m_scratch.Path() / "logs", ConfigDir(), m_server.BaseUrl());
        m_host.reset();
        m_outputStart = ChildProgram::ReadFile(m_scratch.Path() / "host-output").size();
        m_host = std::make_unique<HostRunner>(m_layout, m_scratch.Path(), m_environment);
        ASSERT_TRUE(m_host->Start(file, 30s)) << m_host->Output();
    }

    void PushStart(std::int64_t selfId) {
        m_host->Request("push {\"type\":10,\"selfId\":" + std::to_string(selfId) + ",\"ticketId\":\"" +
                        m_host->Ticket() + "\",\"trackNo\":\"T-1\"}");
    }

    std::filesystem::path ConfigDir() const { return m_scratch.Path() / "skein-config"; }
    bool ToolRunning() const { return !os::Process::FindByPath(m_tool.string()).empty(); }

    std::optional<XvfbDisplay::Window> WaitForDialog(DialogShape shape, std::chrono::milliseconds timeout) {
        std::optional<XvfbDisplay::Window> found;
        WaitUntil(
            [&] {
                for (const auto& window : m_display.VisibleWindows()) {
                    if (Is(window, shape)) found = window;
                }
                return found.has_value();
            },
            timeout, kSlowPoll);
        return found;
    }

    // Consent given; true once the question was there and was answered.
    bool Consent() {
        auto consent = WaitForDialog(kConsent, 60s);
        return consent && m_display.Click(*consent, kConsentYesX, kConsentButtonY);
    }

    // Clicks away result dialogs until the tool has ended; true when it ended within `timeout`.
    bool ToolEnds(std::chrono::milliseconds timeout) {
        return WaitUntil(
            [&] {
                if (!ToolRunning()) return true;
                for (const auto& window : m_display.VisibleWindows()) {
                    if (Is(window, kResult)) m_display.Click(window, kResultButtonX, kResultButtonY);
                }
                return false;
            },
            timeout, kSlowPoll);
    }

    // The state file parses (a missing one counts as empty) and is returned.
    std::optional<Json::Value> StateFile() const {
        const auto file = ConfigDir() / (std::string(kUserNo) + ".json");
        if (!std::filesystem::exists(file)) return Json::Value(Json::objectValue);
        const std::string text = ChildProgram::ReadFile(file);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) {
            return std::nullopt;
        }
        return value;
    }

    std::vector<std::string> LeftoverZips() const {
        std::vector<std::string> zips;
        std::error_code ec;
        for (const auto& item : std::filesystem::recursive_directory_iterator(ConfigDir(), ec)) {
            if (item.path().extension() == ".zip") zips.push_back(item.path().string());
        }
        return zips;
    }

    // Whether a request to `endpoint` has reached the server within `timeout`.
    bool Reached(DevEndpoint endpoint, std::chrono::milliseconds timeout) {
        return WaitUntil(
            [&] {
                for (const auto& entry : m_server.State().Journal()) {
                    if (entry.endpoint == endpoint) return true;
                }
                return false;
            },
            timeout, kSlowPoll);
    }

    // Whether the current host has been given a log address (the output file holds every host's lines).
    bool LogAddressReached() const {
        return m_host->Output().find("HandleSetting setting: sendLog:", m_outputStart) != std::string::npos;
    }

    // What every case must leave: no tool, a state file that parses, no zip.
    void ExpectNothingLeft() {
        EXPECT_FALSE(ToolRunning());
        EXPECT_TRUE(StateFile().has_value())
            << ChildProgram::ReadFile(ConfigDir() / (std::string(kUserNo) + ".json"));
        EXPECT_EQ(LeftoverZips(), std::vector<std::string>{});
    }

    // A new host and a new request after the fault: asked, uploaded, and the address reaches the host.
    void ExpectTheNextRequestRunsThrough(std::int64_t selfId) {
        m_server.State().ClearFaults();
        StartHost();
        PushStart(selfId);
        ASSERT_TRUE(Consent()) << m_host->Output();
        EXPECT_TRUE(WaitUntil([&] { return LogAddressReached(); }, 60s, kSlowPoll)) << m_host->Output();
        EXPECT_TRUE(ToolEnds(30s));
        ExpectNothingLeft();
    }

    static void Report(const std::string& fault, const std::string& outcome,
                       std::chrono::steady_clock::time_point since) {
        std::cout << "| " << fault << " | " << outcome << " | " << std::fixed << std::setprecision(1)
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() << " s |"
                  << std::endl;
    }

    TempFolder m_scratch{"kestrel-faults-collection"};
    std::filesystem::path m_layout;
    std::filesystem::path m_tool;
    ChildProgram::Overrides m_environment;
    XvfbDisplay m_display{1280, 1024};
    DevServer m_server{m_scratch.Path() / "server"};
    std::unique_ptr<HostRunner> m_host;
    std::size_t m_outputStart = 0;
};

// The storage or the feedback server refuses: the user sees the failure dialog, the host gets no log
// address, and nothing is left.
TEST_F(CollectionRoadFaults, RefusedUploadOrFeedbackEndsAsDefinedAndLeavesNothing) {
    struct Case {
        const char* name;
        DevEndpoint endpoint;
        DevFault fault;
    };
    const Case cases[] = {
        {"upload refused (403)", DevEndpoint::Storage, Fault(403)},
        {"upload connection reset", DevEndpoint::Storage, Fault(0, 0, true)},
        // The consent report must reach the server before anything is stored or uploaded.
        {"feedback refused (500)", DevEndpoint::Feedback, Fault(500)},
        {"feedback connection reset", DevEndpoint::Feedback, Fault(0, 0, true)},
    };
    std::int64_t selfId = 7000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.State().ClearFaults();
        m_server.State().SetFault(c.endpoint, c.fault);
        StartHost();
        PushStart(++selfId);
        ASSERT_TRUE(Consent()) << m_host->Output();
        const auto answered = std::chrono::steady_clock::now();
        const bool resultShown = WaitForDialog(kResult, 60s).has_value();
        Report(c.name, resultShown ? "failure dialog, no log address, nothing stored" : "no dialog",
               answered);
        EXPECT_TRUE(resultShown) << m_host->Output();
        EXPECT_FALSE(WaitUntil([&] { return LogAddressReached(); }, 2s, kSlowPoll)) << m_host->Output();
        EXPECT_TRUE(m_server.State().Uploads().empty());
        EXPECT_TRUE(ToolEnds(30s));
        ExpectNothingLeft();
        const auto state = StateFile();
        if (state) {
            EXPECT_NE((*state)["logUploadResult"].asInt(), 1);
        }
    }
    ExpectTheNextRequestRunsThrough(++selfId);
}

// The host process dies while the consent question is open, or while the upload runs: the tool ends
// on its own within seconds, keeps no zip, leaves a state file that parses, the pipe folder does not
// stop the next host, and the next request runs through.
TEST_F(CollectionRoadFaults, HostKilledDuringConsentOrUploadEndsTheToolAndTheNextRunWorks) {
    for (const bool duringUpload : {false, true}) {
        const char* name = duringUpload ? "host killed during upload" : "host killed during consent";
        SCOPED_TRACE(name);
        m_server.State().ClearFaults();
        // A slow storage keeps the upload running long enough to kill the host in the middle of it.
        if (duringUpload) m_server.State().SetFault(DevEndpoint::Storage, Fault(0, 15000));
        StartHost();
        PushStart(duringUpload ? 8002 : 8001);
        if (duringUpload) {
            ASSERT_TRUE(Consent()) << m_host->Output();
            ASSERT_TRUE(WaitForDialog(kProgress, 60s)) << m_host->Output();
            ASSERT_TRUE(Reached(DevEndpoint::Feedback, 30s));
            std::this_thread::sleep_for(1s);
        } else {
            ASSERT_TRUE(WaitForDialog(kConsent, 60s)) << m_host->Output();
        }
        ASSERT_TRUE(ToolRunning());
        m_host->Kill();
        const auto killed = std::chrono::steady_clock::now();
        const bool ended = WaitUntil([&] { return !ToolRunning(); }, 20s, kSlowPoll);
        Report(name, ended ? "tool ended, no log address" : "tool still running", killed);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(LogAddressReached());
        ExpectNothingLeft();
        // The killed host's pipe is still in the folder; the next host replaces it.
        std::this_thread::sleep_for(1s);
        ExpectTheNextRequestRunsThrough(duringUpload ? 8102 : 8101);
    }
}

// A command server that trickles its answer one byte a second must not hold the host's exit: the
// helper's worker is polling when the host quits, and the host ends within seconds.
TEST_F(CollectionRoadFaults, AHostQuittingWhileItsPollTricklesEndsWithinSeconds) {
    DevFault trickle;
    trickle.trickle = true;
    m_server.State().SetFault(DevEndpoint::Command, trickle);
    StartHost();
    m_host->Request("poll");
    ASSERT_TRUE(Reached(DevEndpoint::Command, 30s));
    std::this_thread::sleep_for(2s);  // the answer is trickling
    m_host->Request("quit");
    const auto quit = std::chrono::steady_clock::now();
    const bool ended = WaitUntil([&] { return !m_host->IsRunning(); }, 10s, kSlowPoll);
    Report("host quits while its poll trickles", ended ? "host ended" : "host still running", quit);
    EXPECT_TRUE(ended) << m_host->Output();
    EXPECT_TRUE(m_host->WaitForOutput("host: quit", 1s));
}

// The host dies while the tool posts its consent report to a server that trickles the answer: the tool
// ends within seconds (its finish cancels the report), frees its single-instance lock, and the next
// request starts a new tool that runs through.
TEST_F(CollectionRoadFaults, AToolWhoseHostDiesDuringATricklingReportEndsAndTheNextStartWorks) {
    DevFault trickle;
    trickle.trickle = true;
    m_server.State().SetFault(DevEndpoint::Feedback, trickle);
    StartHost();
    PushStart(9001);
    ASSERT_TRUE(Consent()) << m_host->Output();
    ASSERT_TRUE(Reached(DevEndpoint::Feedback, 30s));
    std::this_thread::sleep_for(2s);  // the answer is trickling
    ASSERT_TRUE(ToolRunning());
    m_host->Kill();
    const auto killed = std::chrono::steady_clock::now();
    const bool ended = WaitUntil([&] { return !ToolRunning(); }, 10s, kSlowPoll);
    Report("host killed while the consent report trickles", ended ? "tool ended" : "tool still running",
           killed);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(LogAddressReached());
    ExpectNothingLeft();
    ExpectTheNextRequestRunsThrough(9101);
}

}  // namespace
