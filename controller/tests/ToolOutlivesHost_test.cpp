// The collection tool outlives its host: a host that unloads the helper, or exits with it loaded, leaves
// the tool it started running, and the tool ends by its own watch on its parent, finishing its work.
// Real processes: the test host (with the real utilities and helper libraries in its "Skein" folder)
// and the stand-in tool, which writes "finished" when its parent watch ends it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/Process.h"
#include "testing/HelperSession.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace testsupport;

// The host's own runtime, configuration and home folders, so its pipe meets no other test's.
os::SpawnOptions HostEnvironment(const TempFolder& folder) {
    const fs::path runtime = folder.Make("runtime");
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    os::SpawnOptions options;
    options.environment = std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string(),
                                                   "XDG_CONFIG_HOME=" + folder.Make("xdg").string(),
                                                   "HOME=" + folder.Make("home").string()};
    for (const char* keep :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "KESTREL_DEBUG"}) {
        if (const char* value = std::getenv(keep)) {
            options.environment->push_back(std::string(keep) + "=" + value);
        }
    }
    return options;
}

TEST(ToolOutlivesHost, TheToolRunsOnAndEndsByItsParentWatchWhenTheHostUnloadsOrExits) {
    const char* host = std::getenv("KESTREL_TEST_HOST");
    ASSERT_NE(host, nullptr) << "KESTREL_TEST_HOST is not set";
    for (const char* mode : {"unload", "exit"}) {
        SCOPED_TRACE(mode);
        TempFolder folder;
        const fs::path tool = folder.Make("tool");
        const fs::path control = folder.Make("control");
        InstallStandInTool(tool);
        os::Process hostProcess =
            os::Process::Spawn(host, {mode, tool.string(), folder.Make("config").string(), control.string()},
                               HostEnvironment(folder));
        ASSERT_TRUE(hostProcess.IsValid());
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(control / "ready") || !hostProcess.IsRunning(); },
                              std::chrono::seconds(60)));
        ASSERT_TRUE(hostProcess.IsRunning()) << "host exit code " << hostProcess.ExitCode().value_or(-1);
        os::Process toolProcess = os::Process::Open(std::atoi(ReadText(tool / "launches").c_str()));
        ASSERT_TRUE(toolProcess.IsValid());

        // While the host lives the tool lives, with or without the helper.
        EXPECT_FALSE(toolProcess.Wait(300));
        EXPECT_FALSE(fs::exists(tool / "finished"));

        Touch(control / "quit");
        ASSERT_TRUE(hostProcess.Wait(30000));
        EXPECT_EQ(hostProcess.ExitCode(), 0);
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(tool / "finished"); }, std::chrono::seconds(15)))
            << "the tool was ended before its parent watch could finish it";
        EXPECT_EQ(ReadText(tool / "finished"), std::to_string(toolProcess.Pid()));
        EXPECT_TRUE(toolProcess.Wait(10000));
    }
}

}  // namespace
