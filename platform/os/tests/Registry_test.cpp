/*
 * Tests os::Registry, which keeps string values by hive, key and name in a JSON file. A fresh
 * object reads the file rather than a cache, and the file is created with mode 0600. An unparsable
 * file is moved aside under a new name, while a file that exists but cannot be read is neither
 * replaced nor moved. The default file follows XDG_CONFIG_HOME. Three processes writing at once
 * must not lose each other's values; the concurrent test reruns this binary with a filter so that
 * only RegistryChild.WritesItsValues runs in each child.
 */
#include "os/Registry.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "os/Process.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

using os::RegistryHive;

// What happens to a damaged file is told in the debug output; the sink reads the switch at first use.
[[maybe_unused]] const bool kDebugOutputOn = ::setenv("KESTREL_DEBUG", "1", 1) == 0;

TEST(Registry, ValuesRoundTripByHiveKeyAndName) {
    TempFolder folder;
    const os::Registry registry(folder / "config/kestrel/registry.json");
    const std::wstring key = L"SOFTWARE\\Pinemark\\Moonfield";
    // With no file at all, a read is simply absent rather than an error.
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, key, L"Version"), std::nullopt) << "no file yet";

    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, key, L"Version", L"5.2.1.7"));
    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, key, L"InstallDir", L"/opt/Kestrel Ünïcode"));
    // The same key and name under another hive is a separate value that must not overwrite the
    // first.
    ASSERT_TRUE(registry.WriteString(RegistryHive::LocalMachine, key, L"Version", L"1.0"));
    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, key, L"Version", L"5.3.0.0"));

    // A fresh object reads the file, not a cache.
    const os::Registry reader(registry.FilePath());
    EXPECT_EQ(reader.ReadString(RegistryHive::CurrentUser, key, L"Version"), L"5.3.0.0");
    // Non-ASCII text must survive the round trip from wide text to the file and back.
    EXPECT_EQ(reader.ReadString(RegistryHive::CurrentUser, key, L"InstallDir"), L"/opt/Kestrel Ünïcode");
    EXPECT_EQ(reader.ReadString(RegistryHive::LocalMachine, key, L"Version"), L"1.0");
    EXPECT_EQ(reader.ReadString(RegistryHive::CurrentUser, L"SOFTWARE\\Other", L"Version"), std::nullopt);

    struct stat info {};
    ASSERT_EQ(::stat(registry.FilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Registry, UnparsableFileIsKeptAsideNotReplaced) {
    TempFolder folder;
    const os::Registry registry(folder / "registry.json");
    // Valid JSON up to the trailing "oops", so parsing fails while the bytes still look like a
    // registry.
    const std::string damaged = R"({"HKEY_CURRENT_USER": {"K": {"Version": "5.2.1.7"}}, oops)";
    std::ofstream(registry.FilePath()) << damaged;
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"Version"), std::nullopt);

    testing::internal::CaptureStderr();
    // Writing to a damaged file succeeds: the old file is moved aside and a new one is started.
    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, L"K", L"V", L"text"));
    const std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"V"), L"text");

    // The damaged file survives, whole, under a new name that the debug output gives.
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        // rfind with position 0 is a starts-with test, needed because the suffix after
        // "unreadable." is not known in advance.
        if (entry.path().filename().string().rfind("registry.json.unreadable.", 0) == 0) {
            aside.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    EXPECT_NE(debug.find("kept aside as " + aside[0]), std::string::npos) << debug;

    // Values that are not strings are not read, and do not count as damage.
    std::ofstream(registry.FilePath()) << R"({"HKEY_CURRENT_USER": {"K": {"V": 12}}})";
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"V"), std::nullopt);
    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, L"K", L"W", L"w"));
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"W"), L"w");
}

// Runs `body` on a thread of its own without the capabilities that let root open any file, so that a
// file's mode counts as it does for a user (capabilities are per thread; the thread ends with them).
void WithoutReadOverride(const std::function<void()>& body) {
    // join returns only after body has run, so the thread's reference to body stays valid.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        // Clearing both bits from this thread's effective set makes root go through the same mode
        // checks as a user.
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        body();
    }).join();
}

// A registry file that is there but cannot be read is not a missing one: the write that would replace
// it with a single value is refused, and what was in it survives.
TEST(Registry, FileThatCannotBeReadIsNeitherMissingNorReplaced) {
    const std::string kept =
        R"({"HKEY_CURRENT_USER": {"K": {"Version": "5.2.1.7", "InstallDir": "/opt/k"}}})";
    // Each case plants something unreadable at the registry path and then undoes only what blocks
    // a later read, so the old contents can be checked.
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
        std::function<void(const std::string&)> restore;
    } cases[] = {
        {"no permission",
         [&](const std::string& file) {
             std::ofstream(file) << kept;
             // Mode none denies even the owner, which, after the capabilities are dropped,
             // includes root.
             std::filesystem::permissions(file, std::filesystem::perms::none);
         },
         [](const std::string& file) {
             std::filesystem::permissions(
                 file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         }},
        {"a folder in its place",
         [&](const std::string& file) {
             std::filesystem::create_directory(file);
             std::ofstream(file + "/keep") << kept;
         },
         [](const std::string&) {}},
        {"a FIFO in its place", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         [](const std::string&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const os::Registry registry(folder / "registry.json");
        c.plant(registry.FilePath());
        struct stat before {};
        // lstat records the object itself, so any rename or replacement shows up as a changed
        // inode or type.
        ASSERT_EQ(::lstat(registry.FilePath().c_str(), &before), 0);
        WithoutReadOverride([&] {
            EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"Version"), std::nullopt);
            // Refused because replacing the file with one value would lose everything it holds.
            EXPECT_FALSE(registry.WriteString(RegistryHive::CurrentUser, L"K", L"Version", L"9.9"));
        });
        c.restore(registry.FilePath());

        struct stat after {};
        ASSERT_EQ(::lstat(registry.FilePath().c_str(), &after), 0) << "nothing was moved aside or replaced";
        // The same inode and type show the object was neither renamed aside nor replaced.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"Version"), L"5.2.1.7");
            EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"InstallDir"), L"/opt/k");
        } else if (S_ISDIR(after.st_mode)) {
            std::ifstream in(registry.FilePath() + "/keep");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
        }
    }
}

TEST(Registry, DefaultFileFollowsXdgConfigHome) {
    TempFolder folder;
    ::setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1);
    EXPECT_EQ(os::Registry::Default().FilePath(), folder / "kestrel/registry.json");
}

// Run in a child process: writes 25 values of its own into the registry file named by the environment.
TEST(RegistryChild, WritesItsValues) {
    // Both variables are set only by ConcurrentWritersInSeveralProcessesLoseNothing, so a normal
    // run skips this test.
    const char* file = std::getenv("KESTREL_REGISTRY_FILE");
    const char* writer = std::getenv("KESTREL_REGISTRY_WRITER");
    if (file == nullptr || writer == nullptr) {
        GTEST_SKIP() << "runs only as a child of Registry.ConcurrentWritersInSeveralProcessesLoseNothing";
    }
    const os::Registry registry(file);
    for (int i = 0; i < 25; ++i) {
        // Names run from writer plus 0 to writer plus 24, e.g. "a0" to "a24", so no two processes
        // ever write the same name.
        const std::wstring name = std::wstring(writer, writer + std::strlen(writer)) + std::to_wstring(i);
        if (!registry.WriteString(RegistryHive::CurrentUser, L"K", name, L"v")) {
            // _Exit ends the child at once with a code the parent checks, skipping gtest's own
            // reporting and teardown.
            std::_Exit(1);
        }
    }
    std::_Exit(0);
}

TEST(Registry, ConcurrentWritersInSeveralProcessesLoseNothing) {
    TempFolder folder;
    const std::string file = folder / "registry.json";
    std::vector<os::Process> writers;
    for (const char* writer : {"a", "b", "c"}) {
        os::SpawnOptions options;
        options.environment = std::vector<std::string>{"KESTREL_REGISTRY_FILE=" + file,
                                                       std::string("KESTREL_REGISTRY_WRITER=") + writer};
        // Sanitizer settings are added to the given environment list so the children run under the
        // same options as this run.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) {
                options.environment->push_back(std::string(keep) + "=" + value);
            }
        }
        // /proc/self/exe reruns this very test binary, and the filter limits it to the child test.
        writers.push_back(os::Process::Spawn("/proc/self/exe", {"--gtest_filter=RegistryChild.*"}, options));
        ASSERT_TRUE(writers.back().IsValid());
    }
    for (auto& writer : writers) {
        ASSERT_TRUE(writer.Wait(30000));
        EXPECT_EQ(writer.ExitCode(), 0);
    }
    const os::Registry registry(file);
    for (const wchar_t* writer : {L"a", L"b", L"c"}) {
        for (int i = 0; i < 25; ++i) {
            // All 75 values must be present: no process's read-modify-write may drop another's
            // values.
            EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", writer + std::to_wstring(i)), L"v")
                << writer << i;
        }
    }
}

}  // namespace
