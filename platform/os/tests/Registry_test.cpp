#include "os/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os/Process.h"
#include "support/TempFolder.h"

namespace {

using os::RegistryHive;

// What happens to a damaged file is told in the debug output; the sink reads the switch at first use.
[[maybe_unused]] const bool kDebugOutputOn = ::setenv("KESTREL_DEBUG", "1", 1) == 0;

TEST(Registry, ValuesRoundTripByHiveKeyAndName) {
    TempFolder folder;
    const os::Registry registry(folder / "config/kestrel/registry.json");
    const std::wstring key = L"SOFTWARE\\Pinemark\\Moonfield";
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, key, L"Version"), std::nullopt) << "no file yet";

    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, key, L"Version", L"5.2.1.7"));
    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, key, L"InstallDir", L"/opt/Kestrel Ünïcode"));
    ASSERT_TRUE(registry.WriteString(RegistryHive::LocalMachine, key, L"Version", L"1.0"));
    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, key, L"Version", L"5.3.0.0"));

    // A fresh object reads the file, not a cache.
    const os::Registry reader(registry.FilePath());
    EXPECT_EQ(reader.ReadString(RegistryHive::CurrentUser, key, L"Version"), L"5.3.0.0");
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
    const std::string damaged = R"({"HKEY_CURRENT_USER": {"K": {"Version": "5.2.1.7"}}, oops)";
    std::ofstream(registry.FilePath()) << damaged;
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"Version"), std::nullopt);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, L"K", L"V", L"text"));
    const std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"V"), L"text");

    // The damaged file survives, whole, under a new name that the debug output gives.
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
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

TEST(Registry, DefaultFileFollowsXdgConfigHome) {
    TempFolder folder;
    ::setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1);
    EXPECT_EQ(os::Registry::Default().FilePath(), folder.Path() + "/kestrel/registry.json");
}

// Run in a child process: writes 25 values of its own into the registry file named by the environment.
TEST(RegistryChild, WritesItsValues) {
    const char* file = std::getenv("KESTREL_REGISTRY_FILE");
    const char* writer = std::getenv("KESTREL_REGISTRY_WRITER");
    if (file == nullptr || writer == nullptr) {
        GTEST_SKIP() << "runs only as a child of Registry.ConcurrentWritersInSeveralProcessesLoseNothing";
    }
    const os::Registry registry(file);
    for (int i = 0; i < 25; ++i) {
        const std::wstring name = std::wstring(writer, writer + std::strlen(writer)) + std::to_wstring(i);
        if (!registry.WriteString(RegistryHive::CurrentUser, L"K", name, L"v")) {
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
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) {
                options.environment->push_back(std::string(keep) + "=" + value);
            }
        }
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
            EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", writer + std::to_wstring(i)), L"v")
                << writer << i;
        }
    }
}

}  // namespace
