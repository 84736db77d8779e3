/*
 * Tests os::NamedMutex across processes by re-running this test binary with a filter that selects
 * only NamedMutexChild.TriesTheMutex. The child reads the mutex name from its environment and
 * reports through its exit code whether the name was already held. Both processes get the same
 * temporary XDG_RUNTIME_DIR.
 */
#include "os/NamedMutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/Process.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

constexpr int kChildSawExisting = 183;

// Run in a child process: exits with 183 when the mutex is already held elsewhere, 0 when it got it.
TEST(NamedMutexChild, TriesTheMutex) {
    const char* name = std::getenv("KESTREL_MUTEX_NAME");
    if (name == nullptr) {
        GTEST_SKIP() << "runs only as the child of NamedMutex.AlreadyExistsAcrossProcesses";
    }
    const os::NamedMutex mutex = os::NamedMutex::Create(std::wstring(name, name + std::strlen(name)));
    // _Exit ends the child without gtest's reporting, so the exit code is the only result. An exit
    // code of 1 means the name was neither held elsewhere nor acquired.
    std::_Exit(mutex.AlreadyExists()                                   ? kChildSawExisting
               : mutex.GetStatus() == os::NamedMutex::Status::Acquired ? 0
                                                                       : 1);
}

int RunChild(const std::string& runtime, const std::string& name) {
    os::SpawnOptions options;
    options.environment =
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime, "KESTREL_MUTEX_NAME=" + name};
    // Sanitizer settings of this process are added to the child's environment list when they are
    // set.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) {
            options.environment->push_back(std::string(keep) + "=" + value);
        }
    }
    os::Process child = os::Process::Spawn("/proc/self/exe", {"--gtest_filter=NamedMutexChild.*"}, options);
    // A child that fails to start or runs past 20 seconds counts as -1, which matches neither
    // expected code.
    if (!child.IsValid() || !child.Wait(20000)) {
        return -1;
    }
    return child.ExitCode().value_or(-1);
}

TEST(NamedMutex, AlreadyExistsAcrossProcessesUntilReleased) {
    TempFolder runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    {
        const os::NamedMutex held = os::NamedMutex::Create(L"Skeinery");
        ASSERT_EQ(held.GetStatus(), os::NamedMutex::Status::Acquired);
        EXPECT_TRUE(os::NamedMutex::Create(L"Skeinery").AlreadyExists()) << "a second holder in this process";
        EXPECT_EQ(os::NamedMutex::Create(L"Other").GetStatus(), os::NamedMutex::Status::Acquired);
        EXPECT_EQ(RunChild(runtime.Path(), "Skeinery"), kChildSawExisting);
    }
    // Leaving the block destroyed `held`, so a new child must now acquire the name.
    EXPECT_EQ(RunChild(runtime.Path(), "Skeinery"), 0) << "released with its object";
}

}  // namespace
