#include "ZlibWrapper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

std::string Data(const std::string& name) { return std::string(getenv("KESTREL_TEST_DATA")) + "/" + name; }

// Everything below `root`, as paths relative to it.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(ZlibWrapperTest, ArchivesWithEscapingEntriesAreRefusedWhole) {
    for (const char* fixture : {"zipslip.zip", "absolute.zip"}) {
        skeintest::TempDir dir;
        fs::create_directories(dir.Path() + "/a/b");
        const std::string target = dir.Path() + "/a/b/target";
        EXPECT_FALSE(ZlibWrapper::UnZip(Data(fixture), target)) << fixture;
        EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{"a", "a/b"})) << fixture;
    }
    EXPECT_FALSE(fs::exists("/tmp/skeinutil-absolute-evil.txt"));
}

TEST(ZlibWrapperTest, UnreadableArchivesFail) {
    skeintest::TempDir dir;
    skeintest::WriteFile(dir.Path() + "/not.zip", "PK\x03\x04 this is not really a zip");
    EXPECT_FALSE(ZlibWrapper::UnZip(dir.Path() + "/not.zip", dir.Path() + "/out"));
    EXPECT_FALSE(ZlibWrapper::UnZip(dir.Path() + "/missing.zip", dir.Path() + "/out"));
}

TEST(ZlibWrapperTest, ADamagedEntryFailsTheUnzip) {
    skeintest::TempDir dir;
    EXPECT_FALSE(ZlibWrapper::UnZip(Data("corrupt.zip"), dir.Path() + "/out"));
    EXPECT_EQ(skeintest::ReadFile(dir.Path() + "/out/good.txt"), "fine");
    EXPECT_FALSE(fs::exists(dir.Path() + "/out/bad.txt"));  // no partial file is kept
}

}  // namespace
