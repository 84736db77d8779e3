/*
 * Tests os::TrustedFile::Read, which returns a status, the text and a reason. A file is read only
 * when it is a regular file owned by the caller, not writable by group or others, and within a
 * size limit. Any refusal gives a reason in the form "<path>: <why>" and empty text, while a
 * missing file is reported as kMissing rather than as a refusal.
 */
#include "os/TrustedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

using Status = os::TrustedFile::Status;

// One row per mode: the mode to set, the status expected, and the reason text that follows "path:
// " when refused.
struct ModeCase {
    const char* name;
    mode_t mode;
    Status status;
    const char* reason;
};

class TrustedFileModes : public testing::TestWithParam<ModeCase> {};

TEST_P(TrustedFileModes, OnlyTheOwnerMayWrite) {
    TempFolder folder;
    const std::string path = folder / "trust.json";
    std::ofstream(path) << "{}";
    // chmod is applied after writing because the stream creates the file with a mode shaped by the
    // umask.
    ASSERT_EQ(::chmod(path.c_str(), GetParam().mode), 0);
    const auto result = os::TrustedFile::Read(path);
    EXPECT_EQ(result.status, GetParam().status) << result.reason;
    if (GetParam().status == Status::kRead) {
        EXPECT_EQ(result.text, "{}");
    } else {
        EXPECT_EQ(result.reason, path + ": " + GetParam().reason);
        EXPECT_TRUE(result.text.empty());
    }
}

// The last argument names each instance after its case, e.g.
// Modes/TrustedFileModes.OnlyTheOwnerMayWrite/GroupWritable.
INSTANTIATE_TEST_SUITE_P(
    Modes, TrustedFileModes,
    testing::Values(ModeCase{"OwnerOnly", 0600, Status::kRead, ""},
                    ModeCase{"ReadableByAll", 0644, Status::kRead, ""},
                    ModeCase{"ReadOnly", 0444, Status::kRead, ""},
                    ModeCase{"GroupWritable", 0664, Status::kRefused, "writable by group or others"},
                    ModeCase{"OthersWritable", 0602, Status::kRefused, "writable by group or others"}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST(TrustedFile, MissingFileIsNotARefusal) {
    TempFolder folder;
    EXPECT_EQ(os::TrustedFile::Read(folder / "none.json").status, Status::kMissing);
}

TEST(TrustedFile, ALinkIsJudgedByTheFileItLeadsTo) {
    TempFolder folder;
    const std::string target = folder / "shared.json";
    std::ofstream(target) << "{}";
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    std::filesystem::create_symlink(target, folder / "trust.json");
    // The link's target is mode 0666, so the refusal shows the link is followed and the target is
    // the file judged.
    EXPECT_EQ(os::TrustedFile::Read(folder / "trust.json").status, Status::kRefused);
}

TEST(TrustedFile, WhatIsNoPlainFileIsRefusedWithoutBlocking) {
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "folder");
    // The test finishing at all shows the type is checked before any read that would wait on the
    // FIFO.
    EXPECT_EQ(os::TrustedFile::Read(folder / "fifo").reason,
              (folder / "fifo").string() + ": not a regular file");
    EXPECT_EQ(os::TrustedFile::Read(folder / "folder").status, Status::kRefused);
}

TEST(TrustedFile, AFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    TempFolder folder;
    const std::string path = folder / "trust.json";
    std::ofstream(path) << "{}";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // The reason names ownership even though the mode, as written, would otherwise pass.
    EXPECT_EQ(os::TrustedFile::Read(path).reason, path + ": belongs to another user");
}

TEST(TrustedFile, AnOversizedFileIsRefused) {
    TempFolder folder;
    const std::string path = folder / "trust.json";
    std::ofstream(path) << std::string(100, ' ');
    // A 100-byte file is refused at a limit of 99 and read at 100, so the limit is inclusive.
    EXPECT_EQ(os::TrustedFile::Read(path, 99).reason, path + ": too large");
    EXPECT_EQ(os::TrustedFile::Read(path, 100).status, Status::kRead);
}

}  // namespace
