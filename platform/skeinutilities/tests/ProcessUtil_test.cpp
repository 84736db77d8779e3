/*
 * Tests ProcessUtil's process lookup, its wait for a process to end, and its module-path helpers
 * against a real child process. Sleeper copies /bin/sleep into a temporary folder under a name
 * carrying the test's pid, then starts it for 30 seconds. It waits until FindProcessId can see the
 * copy, so each test starts with a process that can be found by full path and by bare name. Its
 * destructor terminates and reaps the child. The module-path test compares the results with
 * /proc/self/exe and getppid.
 */
#include "ProcessUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "os/Process.h"
#include "testing/TempFolder.h"

namespace {

using namespace std::chrono_literals;

// A private copy of sleep under a unique name, so name lookups find only our process.
class Sleeper {
public:
    Sleeper() {
        name = L"kestrel-sleeper-" + std::to_wstring(::getpid());
        path = m_folder.Path() / name;
        // The copy gives the executable a name no other process has, so a lookup by name cannot
        // match an unrelated sleep.
        std::filesystem::copy_file("/bin/sleep", path);
        process = os::Process::Spawn(path.string(), {"30"});
        // Spawn can return before the new process is visible to the lookup, so this polls up to
        // 200 times at 10 ms, about 2 seconds. If the process never shows up, the constructor
        // still returns and the tests' assertions fail.
        for (int i = 0; i < 200 && ProcessUtil::FindProcessId(L"", path.wstring()) == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Sleeper() {
        process.Terminate();
        process.Wait(5000);
    }

    std::wstring name;
    std::filesystem::path path;
    os::Process process;

private:
    // Declared last, so it is initialised before the constructor body uses it. It is also
    // destroyed first, which happens only after the destructor body has terminated and waited for
    // the copy.
    const testsupport::TempFolder m_folder{"kestrel-procutil"};
};

TEST(ProcessUtil, FindsARunningProgramByPathOrName) {
    Sleeper sleeper;
    ASSERT_TRUE(sleeper.process.IsValid());
    const auto pid = static_cast<uint32_t>(sleeper.process.Pid());
    EXPECT_EQ(ProcessUtil::FindProcessId(L"", sleeper.path.wstring()), pid);
    EXPECT_EQ(ProcessUtil::FindProcessId(sleeper.name), pid);
    // A path that does not match falls back to the name.
    EXPECT_EQ(ProcessUtil::FindProcessId(sleeper.name, L"/nowhere/else"), pid);
    // Neither the name nor the path matches, and 0 is the result for "not found".
    EXPECT_EQ(ProcessUtil::FindProcessId(L"kestrel-no-such-program", L"/nowhere/else"), 0u);
}

TEST(ProcessUtil, IsProcessRunningWaitsForTheEndUpToItsTimeout) {
    Sleeper sleeper;
    ASSERT_TRUE(sleeper.process.IsValid());
    // A timeout of 0 checks once and returns at once.
    EXPECT_TRUE(ProcessUtil::IsProcessRunning(sleeper.name, sleeper.path.wstring(), 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ProcessUtil::IsProcessRunning(sleeper.name, sleeper.path.wstring(), 200));
    // A process that is still running keeps the call waiting for its whole 200 ms timeout before
    // it returns true. The 190 ms lower bound leaves room for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);

    std::thread killer([&] {
        std::this_thread::sleep_for(300ms);
        sleeper.process.Terminate();
        sleeper.process.Wait(5000);
    });
    // Even with kInfinite the call returns: it reports false once the killer thread ends the
    // process, about 300 ms in.
    EXPECT_FALSE(ProcessUtil::IsProcessRunning(sleeper.name, sleeper.path.wstring(), ProcessUtil::kInfinite));
    killer.join();
    EXPECT_FALSE(ProcessUtil::IsProcessRunning(sleeper.name, sleeper.path.wstring(), 5000))
        << "none runs: at once";
}

TEST(ProcessUtil, ModulePathsNameThisProgramAndTheLibraryFolder) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(ProcessUtil::GetCurrentModulePath(), self.wstring());
    EXPECT_EQ(ProcessUtil::GetCurrentModuleFileName(), self.filename().wstring());
    EXPECT_EQ(ProcessUtil::GetExecutableDirectory(), self.parent_path().wstring());
    const std::filesystem::path library = ProcessUtil::GetModuleDirectory();
    // The library folder is checked by the presence of the shared library, because it need not be
    // the executable's folder.
    EXPECT_TRUE(std::filesystem::exists(library / "libSkeinUtilities.so")) << library;
    EXPECT_EQ(ProcessUtil::FindCurrentParentProcess(), static_cast<uint32_t>(::getppid()));
}

}  // namespace
