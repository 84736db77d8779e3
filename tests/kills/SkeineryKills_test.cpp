// The collection tool killed with SIGKILL at random moments between its start and the end of its upload,
// started as a host starts it: KESTREL (with the controller, the helper and the utilities of its "Skein"
// folder) receives a pushed Start command, the helper starts the tool, and the test answers the consent
// question on a private X display as a person would. After every kill: the tool's collection state file
// parses and its single-instance lock is free. Every few trials, and after the last, the request of the
// last killed tool is pushed again and must be carried to its end: collected, uploaded and recorded, with
// no package, temporary state file or lock of the killed tools left behind.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DevServer.h"
#include "os/NamedMutex.h"
#include "os/Process.h"
#include "support/KillTrials.h"
#include "testing/ChildProgram.h"
#include "testing/HostRunner.h"
#include "testing/HostSession.h"
#include "testing/Json.h"
#include "testing/TempFolder.h"
#include "testing/ToolDialogs.h"
#include "testing/WaitUntil.h"
#include "testing/XvfbDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr int kTrials = 100;
constexpr int kCompleteEvery = 10;
// The storage answers this late, so that the upload is a good part of the span the kills are drawn from.
constexpr int kStorageDelayMs = 800;
// Kill moments are drawn over this span from the moment the tool runs: its start, the question, the
// packing and upload, the reports and the result shown.
constexpr int kKillSpanMs = 3200;
// The longest a person takes to answer the consent question.
constexpr int kThoughtMs = 1000;
const char* kUserNo = "10001";

class SkeineryKills : public testing::Test {
protected:
    void SetUp() override {
        const char* layout = std::getenv("KESTREL_E2E_LAYOUT");
        ASSERT_NE(layout, nullptr);
        m_layout = layout;
        m_tool = m_layout / "Skein" / "Skeinery";
        const auto& root = m_scratch.Path();
        // This process looks at the tool's lock with the same folders.
        const auto desktop =
            testsupport::PrivateDesktop(root, m_display, {"logs/net", "skein-config", "server"});
        ASSERT_TRUE(desktop) << "Xvfb did not start";
        m_environment = *desktop;
        ASSERT_TRUE(m_server.Start());
        m_server.State().SetFault(DevEndpoint::Storage, DevFault{0, kStorageDelayMs, std::nullopt});

        std::ofstream(root / "logs" / "kestrel.log") << std::string(200000, 'x') << '\n';
        std::ofstream(root / "logs" / "net" / "net.log") << "connected\n";
        const auto settings = testsupport::WriteHostSettings(root, kUserNo, "KESTREL_LOC=jp1; session=kills",
                                                             root / "logs", ConfigDir(), m_server.BaseUrl());
        m_host = std::make_unique<HostRunner>(m_layout, root, m_environment);
        ASSERT_TRUE(m_host->Start(settings, 30s)) << m_host->Output();
    }

    void TearDown() override {
        m_host.reset();
        testsupport::ExpectNoneLeft(m_tool);
    }

    fs::path ConfigDir() const { return m_scratch.Path() / "skein-config"; }

    void PushStart(std::int64_t selfId) {
        m_host->Request("push {\"type\":10,\"selfId\":" + std::to_string(selfId) + ",\"ticketId\":\"" +
                        m_host->Ticket() + "\",\"trackNo\":\"T-1\"}");
    }

    std::optional<os::Process> WaitForTool(std::chrono::milliseconds timeout) {
        std::optional<os::Process> tool;
        WaitUntil(
            [&] {
                const auto pids = os::Process::FindByPath(m_tool.string());
                if (!pids.empty()) tool = os::Process::Open(pids.front());
                return tool && tool->IsValid();
            },
            timeout, kSlowPoll);
        return tool;
    }

    int DialogBuilds() const { return testsupport::DialogBuilds(m_host->Output()); }

    std::optional<Json::Value> StateFile() const {
        return ParseJson(ChildProgram::ReadFile(ConfigDir() / (std::string(kUserNo) + ".json")));
    }

    // What must hold whenever the tool has just died, whatever it was doing.
    void ExpectSoundAfterKill() {
        if (fs::exists(ConfigDir() / (std::string(kUserNo) + ".json"))) {
            const auto state = StateFile();
            EXPECT_TRUE(state && state->isObject())
                << "the collection state file does not parse:\n"
                << ChildProgram::ReadFile(ConfigDir() / (std::string(kUserNo) + ".json"));
        }
        EXPECT_EQ(os::NamedMutex::Create(L"Skeinery").GetStatus(), os::NamedMutex::Status::Acquired)
            << "the killed tool's lock is still held";
    }

    // Pushes the request `selfId` again and answers the tool until the request is uploaded and
    // recorded and the tool has ended; then nothing of the killed tools may be left in the config folder.
    void ExpectCompletion(std::int64_t selfId) {
        const int builds = DialogBuilds();
        PushStart(selfId);
        const bool completed = WaitUntil(
            [&] {
                for (const auto& window : m_display.VisibleWindows()) {
                    if (Is(window, kConsent)) m_display.Click(window, kConsentYesX, kConsentButtonY);
                    if (Is(window, kResult)) m_display.Click(window, kResultButtonX, kResultButtonY);
                }
                const auto state = StateFile();
                return DialogBuilds() >= builds + 2 && state && (*state)["selfId"].asInt64() == selfId &&
                       (*state)["userAgreement"].asInt() == 1 && (*state)["logUploadResult"].asInt() == 1 &&
                       os::Process::FindByPath(m_tool.string()).empty();
            },
            90s, kSlowPoll);
        ASSERT_TRUE(completed) << "request " << selfId << " was not completed after the kill\n"
                               << ChildProgram::ReadFile(ConfigDir() / (std::string(kUserNo) + ".json"));
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(ConfigDir(), ec)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.find(".zip") == std::string::npos && name.find(".tmp") == std::string::npos)
                << "left behind for good: " << entry.path();
        }
        // Sockets and locks of the killed tools are reused by name: what the run-time folder holds after a
        // completed run is the same every time.
        const auto runtime = RuntimeEntries();
        if (!m_runtimeAfterCompletion) m_runtimeAfterCompletion = runtime;
        EXPECT_EQ(runtime, *m_runtimeAfterCompletion) << "sockets or locks pile up in the run-time folder";
        // The helper learns of the tool's end a moment after it (it watches in slices of 100 ms).
        std::this_thread::sleep_for(300ms);
    }

    std::set<std::string> RuntimeEntries() const {
        std::set<std::string> names;
        std::error_code ec;
        const fs::path runtime = m_scratch.Path() / "runtime";
        for (const auto& entry : fs::recursive_directory_iterator(runtime, ec)) {
            names.insert(fs::relative(entry.path(), runtime).string());
        }
        return names;
    }

    TempFolder m_scratch{"kestrel-kills"};
    fs::path m_layout;
    fs::path m_tool;
    ChildProgram::Overrides m_environment;
    XvfbDisplay m_display{1280, 1024};
    DevServer m_server{m_scratch.Path() / "server"};
    std::unique_ptr<HostRunner> m_host;
    std::optional<std::set<std::string>> m_runtimeAfterCompletion;
};

TEST_F(SkeineryKills, KilledAtAnyMomentLeavesAParsableStateAndTheNextRunCompletes) {
    KillTrials trials("Skeinery", kTrials);
    // A save cut between creating its temporary file and renaming it leaves this; the window is too short
    // for a drawn kill moment to hit often, so one such leftover is laid out as a killed tool leaves it.
    std::ofstream(ConfigDir() / (std::string(kUserNo) + ".json.tmp.4194301.0")) << "{\n   \"selfId\" : 1";
    for (int trial = 0; trial < trials.Count(); ++trial) {
        auto random = trials.RandomOf(trial);
        const std::chrono::milliseconds delay(std::uniform_int_distribution<int>(0, kKillSpanMs)(random));
        // The person answers after a moment of thought.
        const std::chrono::milliseconds thought(std::uniform_int_distribution<int>(0, kThoughtMs)(random));
        const std::int64_t selfId = 20000 + trial;
        SCOPED_TRACE(trials.Replay(trial, delay) + ", request " + std::to_string(selfId));

        const size_t uploads = m_server.State().Uploads().size();
        PushStart(selfId);
        auto tool = WaitForTool(30s);
        ASSERT_TRUE(tool) << "no tool started\n" << m_host->Output();

        // The kill comes from its own thread at its moment; this one answers the dialogs meanwhile.
        std::atomic<bool> asked{false}, answered{false}, resultShown{false}, killed{false};
        auto askedAt = std::chrono::steady_clock::now();
        std::string stage;
        std::jthread killer([&] {
            std::this_thread::sleep_for(delay);
            const bool uploaded = m_server.State().Uploads().size() > uploads;
            stage = !tool->IsRunning() ? "6 ended before the kill"
                    : resultShown      ? "5 result shown"
                    : uploaded         ? "4 reporting"
                    : answered         ? "3 packing and uploading"
                    : asked            ? "2 asking"
                                       : "1 starting";
            tool->Terminate();
            killed = true;
        });
        while (!killed) {
            for (const auto& window : m_display.VisibleWindows()) {
                if (killed) break;
                if (Is(window, kResult)) resultShown = true;
                if (Is(window, kConsent) && !asked) {
                    asked = true;
                    askedAt = std::chrono::steady_clock::now();
                }
                if (Is(window, kConsent) && !answered &&
                    std::chrono::steady_clock::now() >= askedAt + thought) {
                    answered = m_display.Click(window, kConsentYesX, kConsentButtonY);
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        killer.join();
        ASSERT_TRUE(tool->Wait(10000)) << "the killed tool did not end";
        trials.CountStage(stage);
        SCOPED_TRACE("stage " + stage);
        // The helper learns of the tool's end a moment after it (it watches in slices of 100 ms).
        std::this_thread::sleep_for(300ms);
        ExpectSoundAfterKill();
        if (HasFailure()) break;

        if ((trial + 1) % kCompleteEvery == 0 || trial + 1 == trials.Count()) {
            ExpectCompletion(selfId);
            if (HasFailure()) break;
        }
    }
    std::cout << trials.Summary() << std::endl;
}

}  // namespace
