// The self-update job of the tool manager: from the stored command to the restart of the tool (through
// the helper) or of the host, with real processes standing in for the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "DevServer.h"
#include "ProcessUtil.h"
#include "SkeinConfiguration.h"
#include "StringConvert.h"
#include "ToolManager.h"
#include "os/NamedMutex.h"
#include "os/Process.h"
#include "support/HelperPipe.h"
#include "support/JobDrain.h"
#include "support/RecordingUi.h"
#include "support/ToolTestBase.h"
#include "testing/StoredZip.h"

namespace {

using namespace std::chrono_literals;
using testsupport::StoredZip;
namespace fs = std::filesystem;

const std::string kShowLoading = "post 8004 0 0";
const std::string kQuit = "post 8001 0 0";
constexpr int kStartupRequest = 10;

class ToolManagerUpgradeTest : public ToolTestBase {
protected:
    ToolManagerUpgradeTest() {
        fs::create_directories(InstallDir());
        fs::create_directories(root.Path() / "server" / "packages");
        EXPECT_TRUE(devServer.Start());
        std::ofstream(root.Path() / "server" / "packages" / "skein.zip", std::ios::binary)
            << StoredZip({{"extra.txt", "extra"}});
        std::ofstream(root.Path() / "server" / "packages" / "manifest.json")
            << R"({"version": "0.0.0.1", "components": [{"name": "extra.txt", "version": "1.0.0.2"}]})";
        // A host name of its own, so that no other process is taken for the host.
        hostPath = root.Path() / ("fake-host-" + std::to_string(std::random_device()()));
        SkeinConfiguration::SetHostAppPath(hostPath.wstring());
    }
    ~ToolManagerUpgradeTest() override {
        if (manager) {
            DrainJobs();
            manager->Stop();
        }
        SkeinConfiguration::SetHostAppPath(L"");
    }

    fs::path InstallDir() const { return root.Path() / "install"; }
    fs::path HostMarker() const { return root.Path() / "host-started"; }

    // The state file of the command that carries the package addresses.
    void StoreCommand(const std::string& packageName) {
        const std::string packages = devServer.BaseUrl() + "/skein/packages/";
        std::ofstream(ConfigDir() / "u.json")
            << R"({"type": 10, "selfId": 42, "ticketId": "t", "trackNo": "T-1", "userAgreement": 1,)"
            << R"("skeinVersion": {"packageUrl": ")" << packages << packageName << R"(", "manifestUrl": ")"
            << packages << R"(manifest.json"}})";
    }
    // A host that, once started, leaves a mark.
    void WriteHostScript() {
        std::ofstream(hostPath) << "#!/bin/sh\necho started > '" << HostMarker().string() << "'\n";
        fs::permissions(hostPath, fs::perms::owner_all);
    }

    // Runs the update as the program does in self-update mode, until the job has run.
    void RunUpgrade() {
        manager = std::make_unique<ToolManager>(ui);
        manager->Initialize();
        manager->StartUpgrade(InstallDir().wstring(), L"u.json",
                              os::NamedMutex::Create(SkeinConfiguration::GetAppName()));
        DrainJobs();
    }
    bool StartupRequested() const {
        for (const HelperPipe::Frame& frame : helper.Frames()) {
            if (frame.type == kStartupRequest) return true;
        }
        return false;
    }
    bool HostStarted(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!fs::exists(HostMarker()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return fs::exists(HostMarker());
    }

    DevServer devServer{root.Path() / "server"};
    HelperPipe helper;
    RecordingUi ui;
    std::unique_ptr<ToolManager> manager;
    fs::path hostPath;
};

TEST_F(ToolManagerUpgradeTest, WhileTheHostRunsTheHelperIsAskedForTheUpdatedTool) {
    fs::copy_file("/bin/sleep", hostPath);
    os::Process host = os::Process::Spawn(hostPath.string(), {"60"});
    ASSERT_TRUE(host.IsValid());
    StoreCommand("skein.zip");

    RunUpgrade();

    EXPECT_EQ(ui.Events().front(), kShowLoading);
    EXPECT_TRUE(ui.Has(kQuit));
    EXPECT_TRUE(fs::exists(InstallDir() / "extra.txt"));
    EXPECT_EQ(helper.WaitFor(kStartupRequest, 5s).type, kStartupRequest);
    // The updated tool can take the single-instance lock and the tool's pipe while this one ends.
    EXPECT_FALSE(os::NamedMutex::Create(SkeinConfiguration::GetAppName()).AlreadyExists());
    host.Terminate();
    host.Wait(-1);
}

TEST_F(ToolManagerUpgradeTest, WithoutTheHostRunningTheHostIsStarted) {
    WriteHostScript();
    StoreCommand("skein.zip");
    RunUpgrade();
    EXPECT_TRUE(fs::exists(InstallDir() / "extra.txt"));
    EXPECT_TRUE(HostStarted(10s));
    EXPECT_FALSE(StartupRequested());
    EXPECT_TRUE(ui.Has(kQuit));
}

TEST_F(ToolManagerUpgradeTest, NoStoredCommandOrAFailedUpdateRestartsNothing) {
    WriteHostScript();
    for (const bool withCommand : {false, true}) {
        SCOPED_TRACE(withCommand ? "package missing" : "no command");
        if (withCommand) StoreCommand("missing.zip");
        ui.Clear();
        RunUpgrade();
        EXPECT_TRUE(ui.Has(kQuit));
        manager->Stop();
        manager.reset();
    }
    EXPECT_FALSE(HostStarted(1s));
    EXPECT_FALSE(StartupRequested());
    EXPECT_FALSE(fs::exists(InstallDir() / "extra.txt"));
}

}  // namespace
