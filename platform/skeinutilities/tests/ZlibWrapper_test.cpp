/*
 * Checks that ZlibWrapper::UnZip fails on archives it must not or cannot unpack, and what it
 * leaves on disk afterwards. Fixtures are read from the folder named by KESTREL_TEST_DATA, and
 * each case gets its own TempFolder.
 */
#include "ZlibWrapper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TlsTestServer.h"
#include "testing/TempFolder.h"
#include "testing/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

std::string Data(const std::string& name) { return std::string(getenv("KESTREL_TEST_DATA")) + "/" + name; }

// Everything below `root`, as paths relative to it.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(fs::relative(entry.path(), root).string());
    }
    // The directory iterator gives no fixed order, so the entries are sorted to compare with a
    // literal list.
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(ZlibWrapperTest, ArchivesWithEscapingEntriesAreRefusedWhole) {
    for (const char* fixture : {"zipslip.zip", "absolute.zip"}) {
        testsupport::TempFolder dir;
        fs::create_directories((dir / "a/b").string());
        const std::string target = (dir / "a/b/target").string();
        EXPECT_FALSE(ZlibWrapper::UnZip(Data(fixture), target)) << fixture;
        // Refused whole: the target folder is never created, and nothing lands beside it in a or
        // a/b.
        EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{"a", "a/b"})) << fixture;
    }
    // No file may appear at this absolute path, outside the target folder.
    EXPECT_FALSE(fs::exists("/tmp/skeinutil-absolute-evil.txt"));
}

TEST(ZlibWrapperTest, UnreadableArchivesFail) {
    testsupport::TempFolder dir;
    skeintest::WriteFile((dir / "not.zip").string(), "PK\x03\x04 this is not really a zip");
    EXPECT_FALSE(ZlibWrapper::UnZip((dir / "not.zip").string(), (dir / "out").string()));
    EXPECT_FALSE(ZlibWrapper::UnZip((dir / "missing.zip").string(), (dir / "out").string()));
}

TEST(ZlibWrapperTest, ADamagedEntryFailsTheUnzip) {
    testsupport::TempFolder dir;
    // Entries are written in order, so the good entry before the damaged one stays on disk.
    EXPECT_FALSE(ZlibWrapper::UnZip(Data("corrupt.zip"), (dir / "out").string()));
    EXPECT_EQ(skeintest::ReadFile((dir / "out/good.txt").string()), "fine");
    EXPECT_FALSE(fs::exists((dir / "out/bad.txt").string()));  // no partial file is kept
}

}  // namespace
