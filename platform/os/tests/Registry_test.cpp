#include "os/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/TempFolder.h"

namespace {

using os::RegistryHive;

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

TEST(Registry, UnreadableFileFindsNothingAndIsReplacedOnWrite) {
    TempFolder folder;
    const os::Registry registry(folder / "registry.json");
    std::ofstream(registry.FilePath()) << "{ not json";
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"V"), std::nullopt);
    std::ofstream(registry.FilePath()) << R"({"HKEY_CURRENT_USER": {"K": {"V": 12}}})";
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"V"), std::nullopt)
        << "only strings are read";
    ASSERT_TRUE(registry.WriteString(RegistryHive::CurrentUser, L"K", L"V", L"text"));
    EXPECT_EQ(registry.ReadString(RegistryHive::CurrentUser, L"K", L"V"), L"text");
}

TEST(Registry, DefaultFileFollowsXdgConfigHome) {
    TempFolder folder;
    ::setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1);
    EXPECT_EQ(os::Registry::Default().FilePath(), folder.Path() + "/kestrel/registry.json");
}

}  // namespace
