#include "os/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TempFolder.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AtomicFileMove, TheWholeFileReplacesTheTargetAndItsOldNameIsGone) {
    TempFolder folder;
    std::ofstream(folder / "staged", std::ios::binary) << "new installer";
    std::ofstream(folder / "target", std::ios::binary) << "old";
    ASSERT_TRUE(os::AtomicFile::MoveIntoPlace(folder / "staged", folder / "target"));
    EXPECT_EQ(ReadFile(folder / "target"), "new installer");
    EXPECT_FALSE(std::filesystem::exists(folder / "staged"));
}

TEST(AtomicFileMove, AMissingSourceOrALinkLeavesTheTargetAlone) {
    TempFolder folder;
    std::ofstream(folder / "target", std::ios::binary) << "old";
    std::ofstream(folder / "elsewhere", std::ios::binary) << "not ours";
    std::filesystem::create_symlink(folder / "elsewhere", folder / "link");
    for (const char* source : {"missing", "link"}) {
        EXPECT_FALSE(os::AtomicFile::MoveIntoPlace(folder / source, folder / "target")) << source;
        EXPECT_EQ(ReadFile(folder / "target"), "old") << source;
    }
}

}  // namespace
