#include "FileHelper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TlsTestServer.h"
#include "testing/TempFolder.h"
#include "testing/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

class FileHelperTest : public ::testing::Test {
protected:
    std::wstring W(const std::string& relative) const {
        return m_dir.WPath() + L"/" + fs::path(relative).wstring();
    }
    std::string P(const std::string& relative) const { return (m_dir / "").string() + relative; }

    testsupport::TempFolder m_dir;
};

TEST_F(FileHelperTest, CopiesFoldersIntoExistingOnesAndHonoursOverwrite) {
    skeintest::WriteFile(P("package/locales/strings.json"), "new strings");
    skeintest::WriteFile(P("package/html/version.txt"), "2.0.0.1\n");
    skeintest::WriteFile(P("install/locales/strings.json"), "old strings");
    skeintest::WriteFile(P("install/locales/keep.txt"), "untouched");

    EXPECT_FALSE(FileHelper::Copy(W("package/locales"), W("install/locales"), false));
    EXPECT_EQ(skeintest::ReadFile(P("install/locales/strings.json")), "old strings");

    EXPECT_TRUE(FileHelper::Copy(W("package/locales"), W("install/locales"), true));
    EXPECT_EQ(skeintest::ReadFile(P("install/locales/strings.json")), "new strings");
    EXPECT_EQ(skeintest::ReadFile(P("install/locales/keep.txt")), "untouched");

    EXPECT_TRUE(FileHelper::Copy(W("package/html/version.txt"), W("install/deep/er/version.txt"), true));
    EXPECT_EQ(skeintest::ReadFile(P("install/deep/er/version.txt")), "2.0.0.1\n");

    EXPECT_FALSE(FileHelper::Copy(W("package/missing"), W("install/missing"), true));
    EXPECT_FALSE(FileHelper::Copy(L"", W("install/x"), true));
}

TEST_F(FileHelperTest, ReplacesAFileInOneStepKeepingItsPermissions) {
    skeintest::WriteFile(P("package/Skeinery"), "new build");
    skeintest::WriteFile(P("install/Skeinery"), "old build");
    fs::permissions(P("install/Skeinery"),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // A reader that has the old file open (as a running program has its executable) keeps reading it.
    std::ifstream running(P("install/Skeinery"));

    ASSERT_TRUE(FileHelper::Copy(W("package/Skeinery"), W("install/Skeinery"), true));

    EXPECT_EQ(skeintest::ReadFile(P("install/Skeinery")), "new build");
    EXPECT_EQ(fs::status(P("install/Skeinery")).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::string old;
    std::getline(running, old);
    EXPECT_EQ(old, "old build");
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(P("install"))) names.push_back(item.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Skeinery"});  // no temporary left beside it

    // A file never replaces a folder.
    fs::create_directories(P("install/html"));
    EXPECT_FALSE(FileHelper::Copy(W("package/Skeinery"), W("install/html"), true));
    EXPECT_TRUE(fs::is_directory(P("install/html")));
}

TEST_F(FileHelperTest, NeverCopiesASymbolicLink) {
    skeintest::WriteFile(P("secret"), "not for the installation");
    skeintest::WriteFile(P("package/html/index.html"), "new page");
    fs::create_symlink(P("secret"), P("package/html/planted"));
    fs::create_symlink(P("secret"), P("package/Skeinery"));

    EXPECT_FALSE(FileHelper::Copy(W("package/html"), W("install/html"), true));
    EXPECT_EQ(skeintest::ReadFile(P("install/html/index.html")), "new page");
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("install/html/planted"))));

    EXPECT_FALSE(FileHelper::Copy(W("package/Skeinery"), W("install/Skeinery"), true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("install/Skeinery"))));
}

TEST_F(FileHelperTest, CreatesAndDeletesFolders) {
    EXPECT_TRUE(FileHelper::CreateDirectoryRecursive(W("a/b/c")));
    EXPECT_TRUE(FileHelper::IsItemExist(W("a/b/c")));
    skeintest::WriteFile(P("a/b/c/file"), "x");
    EXPECT_FALSE(FileHelper::CreateDirectoryRecursive(W("a/b/c/file")));

    EXPECT_FALSE(FileHelper::DeleteDirectory(W("a"), false));  // not empty
    EXPECT_TRUE(FileHelper::IsItemExist(W("a/b/c/file")));
    EXPECT_FALSE(FileHelper::DeleteDirectory(W("a/b/c/file"), true));  // not a folder
    EXPECT_TRUE(FileHelper::DeleteDirectory(W("a"), true));
    EXPECT_FALSE(FileHelper::IsItemExist(W("a")));
    EXPECT_TRUE(FileHelper::DeleteDirectory(W("a"), true));  // nothing left to delete
}

}  // namespace
