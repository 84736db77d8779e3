// The program itself, started as the helper starts it: single instance, the startup record's
// required keys, and the watch on the process that started it.

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CCommAgentRequest.h"
#include "os/Process.h"
#include "support/HelperPipe.h"
#include "support/ToolTestBase.h"

namespace {

using namespace std::chrono_literals;

// Bounds each wait on the tool: its announcement and the exit of a spawned process.
constexpr int kStartTimeoutMs = 30000;

// Plays the helper's part that sends the startup record to the running tool.
class StartupSender : public CCommAgentRequest {
public:
    StartupSender() : CCommAgentRequest(1, L"\\\\.\\Pipe\\Skein") {}
};

class SkeineryTest : public ToolTestBase {
protected:
    std::string ConfigOption() const { return "/Config=" + ConfigDir().string(); }
    // Starts the built tool with only the configuration folder, as the helper does; the rest
    // arrives over the pipe.
    os::Process Start() const { return os::Process::Spawn(SKEINERY_PATH, {ConfigOption()}); }
    // True once the helper pipe has received the tool's ToolStarted frame within the timeout.
    bool Announced() const {
        return helper.WaitFor(ToolStarted, std::chrono::milliseconds(kStartTimeoutMs)).type == ToolStarted;
    }

    HelperPipe helper;
};

TEST_F(SkeineryTest, SecondInstanceExitsWith183AndRecordWithoutLogDirEndsTheFirst) {
    os::Process first = Start();
    ASSERT_TRUE(first.IsValid());
    ASSERT_TRUE(Announced());

    os::Process second = Start();
    // The second start meets the first tool's single-instance lock and exits with 183.
    ASSERT_TRUE(second.Wait(kStartTimeoutMs));
    EXPECT_EQ(second.ExitCode(), 183);
    EXPECT_TRUE(first.IsRunning());

    // Carries userNo, deviceId, serverType and cookie but no logDir, so the first tool ends with 0
    // on it.
    Json::Value record;
    for (const char* key : {"userNo", "deviceId", "serverType", "cookie"}) {
        record[key] = "x";
    }
    record["payload"] = R"({"type": 10, "selfId": 1, "ticketId": "t", "trackNo": "n"})";
    ASSERT_EQ(StartupSender().Send(StartupInfo, Json::writeString(Json::StreamWriterBuilder(), record)), 0);
    ASSERT_TRUE(first.Wait(kStartTimeoutMs));
    EXPECT_EQ(first.ExitCode(), 0);
}

// A command the helper sends once the tool has announced itself may start a package at once: nothing
// of the start-up clean-up may still be to come then.
TEST_F(SkeineryTest, LeftoversAreRemovedBeforeTheToolAnnouncesItself) {
    // A leftover self-update tree and two log packages, one partial and one complete.
    const std::filesystem::path leftovers[] = {ConfigDir() / "upgrade" / "InstallPackage" / "Skeinery",
                                               TempFolder() / "20261213101010.zip.part",
                                               TempFolder() / "20261213101011.zip"};
    for (const auto& file : leftovers) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "left over";
    }
    // Stays -1 until the announcement arrives; after that it holds how many leftovers still
    // existed at that moment.
    std::atomic<int> leftAtAnnouncement{-1};
    // Counted from the frame callback, so the check sees the files as they were when the tool
    // announced itself, not afterwards.
    helper.OnFrame([&](uint32_t type) {
        if (type == ToolStarted) {
            int left = 0;
            for (const auto& file : leftovers) left += std::filesystem::exists(file) ? 1 : 0;
            leftAtAnnouncement = left;
        }
    });

    os::Process tool = Start();
    ASSERT_TRUE(tool.IsValid());
    ASSERT_TRUE(Announced());
    EXPECT_EQ(leftAtAnnouncement, 0);
    EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "upgrade"));
    // The tool is waiting for a startup record that never comes, so it is ended by force.
    ASSERT_TRUE(tool.Terminate());
    tool.Wait(kStartTimeoutMs);
}

TEST_F(SkeineryTest, EndsWhenTheProcessThatStartedItEnds) {
    const std::filesystem::path pidFile = root.Path() / "tool.pid";
    // The shell starts the tool in the background, writes its pid to the file and waits, so the
    // shell is the tool's parent.
    os::Process parent = os::Process::Spawn("/bin/sh", {"-c", R"("$0" "$1" & echo $! > "$2"; wait)",
                                                        SKEINERY_PATH, ConfigOption(), pidFile.string()});
    ASSERT_TRUE(parent.IsValid());
    ASSERT_TRUE(Announced());
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    os::Process tool = os::Process::Open(pid);
    ASSERT_TRUE(tool.IsValid());

    // Still running after 300 ms while its parent lives.
    EXPECT_FALSE(tool.Wait(300));
    ASSERT_TRUE(parent.Terminate());
    parent.Wait(-1);
    // The parent watch makes the tool end by itself once the shell is gone.
    EXPECT_TRUE(tool.Wait(kStartTimeoutMs));
    // Leaves no tool behind if the watch did not end it.
    if (tool.IsRunning()) {
        tool.Terminate();
    }
}

TEST_F(SkeineryTest, SelfUpdateModeWaitsForTheToolThatStartedItAndNeedsBothFolders) {
    os::Process first = Start();
    ASSERT_TRUE(first.IsValid());
    ASSERT_TRUE(Announced());

    // Without the wait it would meet the first tool's lock and end with 183 at once.
    os::Process upgrade = os::Process::Spawn(
        SKEINERY_PATH, {ConfigOption(), "/Upgrade", std::string("/ExePath=") + SKEINERY_PATH});
    ASSERT_TRUE(upgrade.IsValid());
    // Still waiting for the first tool to end after 1.5 s.
    EXPECT_FALSE(upgrade.Wait(1500));

    Json::Value record;
    for (const char* key : {"userNo", "deviceId", "serverType", "cookie"}) {
        record[key] = "x";
    }
    // The record without logDir ends the first tool, which frees the waiting self-update.
    ASSERT_EQ(StartupSender().Send(StartupInfo, Json::writeString(Json::StreamWriterBuilder(), record)), 0);
    ASSERT_TRUE(first.Wait(kStartTimeoutMs));
    // Then it takes the lock and, without an installation folder and a state file, ends with 0.
    ASSERT_TRUE(upgrade.Wait(kStartTimeoutMs));
    EXPECT_EQ(upgrade.ExitCode(), 0);

    // A second tool in self-update mode while one runs: 183.
    first = Start();
    // Counts the ToolStarted frames so far; the first tool's and the new one's make 2.
    const auto announcements = [&] {
        size_t count = 0;
        for (const HelperPipe::Frame& frame : helper.Frames()) count += frame.type == ToolStarted ? 1 : 0;
        return count;
    };
    // Polls up to 600 times every 50 ms, about 30 s, for the new tool's announcement.
    for (int i = 0; i < 600 && announcements() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(announcements(), 2u);
    // Without ExePath nothing is awaited, so the lock is met at once.
    os::Process second = os::Process::Spawn(
        SKEINERY_PATH, {ConfigOption(), "/Upgrade", "/InstallDir=/nonexistent", "/LocalCS=u.json"});
    ASSERT_TRUE(second.Wait(kStartTimeoutMs));
    EXPECT_EQ(second.ExitCode(), 183);
    first.Terminate();
    first.Wait(-1);
}

}  // namespace
