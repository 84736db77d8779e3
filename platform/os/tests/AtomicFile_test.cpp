#include "os/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/Process.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What writers killed before their rename left is removed by the next write of the same file, once
// their processes have ended; everything else stays.
TEST(AtomicFileReplace, TemporariesOfEndedWritersGoWithTheNextWrite) {
    TempFolder folder;
    // Spawning /bin/true and waiting for it gives a pid that surely belongs to a process that has
    // ended.
    os::Process ended = os::Process::Spawn("/bin/true", {});
    ASSERT_TRUE(ended.Wait(10000));
    const std::string dead = std::to_string(ended.Pid());
    const std::vector<std::string> abandoned = {"state.json.tmp." + dead + ".0",
                                                "state.json.tmp." + dead + ".17"};
    // Each kept name misses the pattern in one way: the parent's pid, no pid, no counter, a
    // non-numeric pid, another base file, or text after the counter.
    const std::vector<std::string> kept = {"state.json.tmp." + std::to_string(os::Process::ParentId()) + ".3",
                                           "state.json.tmp",
                                           "state.json.tmp." + dead,
                                           "state.json.tmp.x.1",
                                           "other.json.tmp." + dead + ".0",
                                           "state.json.tmp." + dead + ".0.x"};
    // The abandoned files hold a cut-off JSON value, as a write stopped before its rename would
    // leave.
    for (const auto& name : abandoned) std::ofstream(folder / name) << "{\"half";
    for (const auto& name : kept) std::ofstream(folder / name) << "{";

    ASSERT_TRUE(os::AtomicFile::Replace(folder / "state.json", "{}"));
    EXPECT_EQ(ReadFile(folder / "state.json"), "{}");
    for (const auto& name : abandoned) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

// Every MoveIntoPlace test runs once per flush mode, each time in a fresh folder.
constexpr os::AtomicFile::Flush kFlushes[] = {os::AtomicFile::Flush::kToDisk,
                                              os::AtomicFile::Flush::kUnflushed};

TEST(AtomicFileMove, TheWholeFileReplacesTheTargetAndItsOldNameIsGone) {
    for (const auto flush : kFlushes) {
        TempFolder folder;
        std::ofstream(folder / "staged", std::ios::binary) << "new installer";
        std::ofstream(folder / "target", std::ios::binary) << "old";
        ASSERT_TRUE(os::AtomicFile::MoveIntoPlace(folder / "staged", folder / "target", flush));
        EXPECT_EQ(ReadFile(folder / "target"), "new installer");
        EXPECT_FALSE(std::filesystem::exists(folder / "staged"));
    }
}

TEST(AtomicFileMove, AMissingSourceOrALinkLeavesTheTargetAlone) {
    for (const auto flush : kFlushes) {
        TempFolder folder;
        std::ofstream(folder / "target", std::ios::binary) << "old";
        std::ofstream(folder / "elsewhere", std::ios::binary) << "not ours";
        std::filesystem::create_symlink(folder / "elsewhere", folder / "link");
        // The link is refused even though its target exists and is readable; a missing source must
        // fail the same way.
        for (const char* source : {"missing", "link"}) {
            EXPECT_FALSE(os::AtomicFile::MoveIntoPlace(folder / source, folder / "target", flush)) << source;
            EXPECT_EQ(ReadFile(folder / "target"), "old") << source;
        }
    }
}

}  // namespace
