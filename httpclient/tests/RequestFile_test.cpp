/*
 * Tests how a request's file is named, kept, renamed or removed. Downloads write to a .tmp, or to
 * the hash followed by .tmp, trying numbered suffixes when that name is taken. On finish, the .tmp
 * is renamed on success, dropped on failure, and kept on a resumable stop. Files shared by range
 * fragments are finalised only once in-range is cleared. The last test checks how RangeController
 * bounds and its buffer react to SetRange and SetShouldRetry.
 */
#include "RequestFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "RangeController.h"
#include "TestServers.h"

namespace {

namespace fs = std::filesystem;

class RequestFileTest : public ::testing::Test {
protected:
    // In these tests true marks a download and false an upload; the other arguments are the hash
    // and whether to resume.
    std::shared_ptr<RequestFile> Download(const std::string& name, const std::string& hash, bool resume) {
        auto file = std::make_shared<RequestFile>(true, hash, resume);
        file->SetFileName((m_dir / name).string());
        return file;
    }
    // Writes straight into the open stream and flushes, so size and content reads see the bytes.
    static void Write(RequestFile& file, const std::string& bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), file.GetFileSteam());
        std::fflush(file.GetFileSteam());
    }
    testsupport::TempFolder m_dir;
};

// Without resume, a failed download leaves neither the .tmp nor the target behind.
TEST_F(RequestFileTest, DownloadIsRenamedOnSuccessAndDroppedOnFailure) {
    auto file = Download("D", "", false);
    ASSERT_TRUE(file->Prepare());
    EXPECT_EQ(file->GetTempFileNameW(), (m_dir / "D.tmp").string());
    Write(*file, "payload");
    RequestStatus status = REQUEST_SUCCEEDED;
    file->Finalize(status);
    EXPECT_EQ(status, REQUEST_SUCCEEDED);
    EXPECT_EQ(ReadFile((m_dir / "D").string()), "payload");
    EXPECT_FALSE(fs::exists((m_dir / "D.tmp").string()));

    auto failed = Download("E", "", false);
    ASSERT_TRUE(failed->Prepare());
    Write(*failed, "partial");
    status = REQUEST_FAILED;
    failed->Finalize(status);
    EXPECT_FALSE(fs::exists((m_dir / "E.tmp").string()));
    EXPECT_FALSE(fs::exists((m_dir / "E").string()));
}

// A timeout keeps a resumable .tmp; the next Prepare appends to it, so three bytes plus three give
// a size of 6.
TEST_F(RequestFileTest, ResumedDownloadKeepsAndAppendsItsTemporaryFile) {
    auto first = Download("R", "", true);
    ASSERT_TRUE(first->Prepare());
    Write(*first, "abc");
    RequestStatus status = REQUEST_TIMEOUT;
    first->Finalize(status);
    EXPECT_EQ(ReadFile((m_dir / "R.tmp").string()), "abc");

    auto second = Download("R", "", true);
    ASSERT_TRUE(second->Prepare());
    Write(*second, "def");
    EXPECT_EQ(second->GetTempFileSize(), 6);
    EXPECT_EQ(second->GetFileContent(), "abcdef");

    status = REQUEST_RANGE_ERROR;  // a range error always starts over
    second->Finalize(status);
    EXPECT_FALSE(fs::exists((m_dir / "R.tmp").string()));
}

// A non-empty folder cannot be opened or removed, so it blocks its name: T.tmp is skipped for
// T.tmp1. For U, the names .tmp, .tmp1 and .tmp2 are all blocked and Prepare fails. A file with a
// range set fails rather than moving to T.tmp1.
TEST_F(RequestFileTest, HashNamesTheTemporaryFileAndTakenNamesUseTheNextSuffix) {
    auto hashed = Download("setup.bin", "0123abcd", false);
    ASSERT_TRUE(hashed->Prepare());
    EXPECT_EQ(hashed->GetTempFileNameW(), (m_dir / "0123abcd.tmp").string());

    // A name that cannot be opened for writing (here a folder that cannot be removed) is skipped.
    fs::create_directories((m_dir / "T.tmp/inner").string());
    auto second = Download("T", "", false);
    ASSERT_TRUE(second->Prepare());
    EXPECT_EQ(second->GetTempFileNameW(), (m_dir / "T.tmp1").string());
    fs::create_directories((m_dir / "U.tmp/inner").string());
    fs::create_directories((m_dir / "U.tmp1/inner").string());
    fs::create_directories((m_dir / "U.tmp2/inner").string());
    auto none = Download("U", "", false);
    EXPECT_FALSE(none->Prepare());
    auto ranged = Download("T", "", false);
    ranged->SetRange(100, 200);  // fragments never wander to another name
    EXPECT_FALSE(ranged->Prepare());
}

TEST_F(RequestFileTest, RenameIsRetriedWhileTheDestinationIsBusy) {
    auto file = Download("D", "", false);
    ASSERT_TRUE(file->Prepare());
    Write(*file, "fresh");
    // The folder is removed after 30 ms on another thread, and Finalize keeps retrying the rename
    // until it succeeds. The join comes before the checks so the thread has ended.
    fs::create_directory(
        (m_dir / "D").string());  // an empty folder in the way: rename fails until it is gone
    std::thread unblock([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fs::remove((m_dir / "D").string());
    });
    RequestStatus status = REQUEST_SUCCEEDED;
    file->Finalize(status);
    unblock.join();
    EXPECT_EQ(status, REQUEST_SUCCEEDED);
    EXPECT_EQ(ReadFile((m_dir / "D").string()), "fresh");
}

TEST_F(RequestFileTest, RenameThatCannotBeDoneLeavesTheTemporaryFile) {
    auto file = Download("D", "", false);
    ASSERT_TRUE(file->Prepare());
    Write(*file, "fresh");
    // A non-empty folder stays in the way, so the rename never succeeds and the written bytes
    // remain in the .tmp.
    fs::create_directories((m_dir / "D/occupied").string());
    RequestStatus status = REQUEST_SUCCEEDED;
    file->Finalize(status);
    EXPECT_EQ(status, REQUEST_RENAME_FAILED);
    EXPECT_EQ(ReadFile((m_dir / "D.tmp").string()), "fresh");
}

TEST_F(RequestFileTest, FileSharedByFragmentsIsFinalisedOnlyByItsOwner) {
    auto file = Download("F", "", true);
    ASSERT_TRUE(file->Prepare());
    file->SetInRange(true);
    Write(*file, "part");
    RequestStatus status = REQUEST_SUCCEEDED;
    // While in range, Finalize keeps the file prepared and does not rename it; once in-range is
    // cleared, the next Finalize renames it.
    file->Finalize(status);
    EXPECT_TRUE(file->IsPrepared());
    EXPECT_FALSE(fs::exists((m_dir / "F").string()));
    file->SetInRange(false);
    file->Finalize(status);
    EXPECT_EQ(ReadFile((m_dir / "F").string()), "part");
}

TEST_F(RequestFileTest, UploadOpensAnExistingFileOnly) {
    WriteFile((m_dir / "up").string(), "x");
    RequestFile upload(false, "", false);
    upload.SetFileName((m_dir / "up").string());
    EXPECT_TRUE(upload.Prepare());
    RequestFile missing(false, "", false);
    missing.SetFileName((m_dir / "absent").string());
    EXPECT_FALSE(missing.Prepare());
    // A download with no file name cannot be prepared.
    RequestFile unnamed(true, "", false);
    EXPECT_FALSE(unnamed.Prepare());
}

TEST(RangeControllerTest, SetRangeChangesOnlyValidBoundsAndRetryEmptiesTheBuffer) {
    RangeController::VerifyFunction verify;
    RangeController controller(10, 20, verify);
    // The constructor reserves at least end - start + 1 bytes, here 11.
    EXPECT_GE(controller.GetBuffer().capacity(), 11u);
    // A start of -1 is ignored and only the end changes; in the next call a start of 0 is taken
    // and an end of 0 is ignored.
    controller.SetRange(-1, 500);
    EXPECT_EQ(controller.GetRange(), (std::pair<int64_t, int64_t>{10, 500}));
    controller.SetRange(0, 0);
    EXPECT_EQ(controller.GetRange(), (std::pair<int64_t, int64_t>{0, 500}));
    controller.GetBuffer() = "bytes";
    // Only turning retry on empties the buffer; turning it off leaves the buffered bytes.
    controller.SetShouldRetry(false);
    EXPECT_EQ(controller.GetBuffer(), "bytes");
    controller.SetShouldRetry(true);
    EXPECT_TRUE(controller.ShouldRetry());
    EXPECT_TRUE(controller.GetBuffer().empty());
}

}  // namespace
