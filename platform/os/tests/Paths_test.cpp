/*
 * Tests os::Paths and os::DiskSpace against the live environment. Folder lookups follow
 * XDG_RUNTIME_DIR, XDG_CONFIG_HOME and TMPDIR, which are changed in this process with setenv and
 * unsetenv, and each has a fallback when unset. A private runtime subfolder is reset to mode 0700
 * if it was loosened, and refused if another user owns it. Executable and module paths are checked
 * against /proc/self/exe.
 */
#include "os/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/DiskSpace.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

TEST(Paths, FoldersFollowTheEnvironment) {
    TempFolder folder;
    ::setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
    // Runtime and config folders get "kestrel" appended, while the temp folder is TMPDIR as given
    // plus a trailing slash.
    EXPECT_EQ(os::Paths::RuntimeFolder(), folder / "kestrel");
    EXPECT_EQ(os::Paths::ConfigFolder(), folder / "config/kestrel");
    EXPECT_EQ(os::Paths::TempFolder(), folder / "tmp/");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    // With XDG_RUNTIME_DIR unset, the runtime folder falls back to a per-user name, e.g. euid 1000
    // gives /tmp/kestrel-1000; without TMPDIR the temp folder is "/tmp/".
    EXPECT_EQ(os::Paths::RuntimeFolder(), "/tmp/kestrel-" + std::to_string(::geteuid()));
    EXPECT_EQ(os::Paths::TempFolder(), "/tmp/");
}

TEST(Paths, PrivateRuntimeFolderIsTightenedOrRefused) {
    TempFolder folder;
    ::setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
    const auto pipes = os::Paths::PrivateRuntimeFolder("pipe");
    ASSERT_EQ(pipes, folder / "kestrel/pipe");
    ::chmod(pipes->c_str(), 0777);
    ASSERT_TRUE(os::Paths::PrivateRuntimeFolder("pipe"));
    struct stat info {};
    ASSERT_EQ(::stat(pipes->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder someone else prepared is never used.
    if (::geteuid() == 0) {
        // Only root can hand a folder to another owner, so this part runs only as root.
        ASSERT_EQ(::mkdir((folder / "kestrel/lock").c_str(), 0777), 0);
        ASSERT_EQ(::chown((folder / "kestrel/lock").c_str(), 65534, 65534), 0);
        EXPECT_EQ(os::Paths::PrivateRuntimeFolder("lock"), std::nullopt);
    }
}

TEST(Paths, ModuleAndExecutablePathsNameThisProgram) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(os::Paths::ExecutablePath(), self);
    // The address of a function in this test binary must map back to the binary's own path.
    EXPECT_EQ(os::Paths::ModulePath(reinterpret_cast<const void*>(&os::Paths::FolderOf)), self);
    EXPECT_EQ(os::Paths::FolderOf(self), std::filesystem::path(self).parent_path().string());
    // A path directly under the root gives "/", and a name with no slash comes back unchanged.
    EXPECT_EQ(os::Paths::FolderOf("/x"), "/");
    EXPECT_EQ(os::Paths::FolderOf("plain"), "plain");
}

TEST(DiskSpace, FreeBytesOfAnExistingFolderOnly) {
    TempFolder folder;
    const auto free = os::DiskSpace::FreeBytes(folder.Path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    // A folder that does not exist gives nullopt, which is distinct from zero free bytes.
    EXPECT_EQ(os::DiskSpace::FreeBytes(folder / "absent"), std::nullopt);
}

}  // namespace
