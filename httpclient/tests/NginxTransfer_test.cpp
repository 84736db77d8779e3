/*
 * Tests downloads from a real static web server serving a 1 MiB patterned file. One test resumes
 * from a partial ".tmp" file. The other fetches byte ranges into a shared RequestFile, where a
 * verify callback decides whether each fragment is written. The fixture writes the file into a
 * temporary served folder and starts the server there before each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "RangeController.h"
#include "RequestFile.h"
#include "RequestThread.h"
#include "RequestThreadTest.h"

namespace {

class NginxTransferTest : public RequestThreadTest {
protected:
    void SetUp() override {
        RequestThreadTest::SetUp();
        // 1 << 20 is 1,048,576 bytes of a known pattern, so any misplaced byte shows up in
        // comparisons.
        m_content = PatternBytes(1 << 20);
        WriteFile((m_www / "setup.bin").string(), m_content);
        m_nginx = std::make_unique<NginxServer>(m_www.Path().string());
        ASSERT_TRUE(m_nginx->Ready());
    }
    testsupport::TempFolder m_www;
    std::string m_content;
    std::unique_ptr<NginxServer> m_nginx;
};

TEST_F(NginxTransferTest, ResumedDownloadAppendsTheRemainingBytes) {
    std::string target = (m_dir / "setup.bin").string();
    // A partial temporary file of 300,000 bytes is already in place. Resuming should fetch only
    // the rest, report 300000 as its progress offset, and leave just the finished target.
    WriteFile(target + ".tmp", m_content.substr(0, 300000));
    HttpHead head = Get(m_nginx->Url("/setup.bin"));
    head.m_downloadPath = target;
    head.m_bResume = true;
    auto worker = RunWorker(head);
    EXPECT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED) << worker->GetErrMsg();
    EXPECT_EQ(worker->GetProgressOffSet(), 300000);
    EXPECT_TRUE(ReadFile(target) == m_content);
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST_F(NginxTransferTest, FragmentIsWrittenOnlyAfterVerification) {
    std::string target = (m_dir / "setup.bin").string();
    auto file = std::make_shared<RequestFile>(true, "", true);
    file->SetFileName(target);
    ASSERT_TRUE(file->Prepare());
    // The file stays in range mode across all three fetches and is switched out of it only before
    // Finalize.
    file->SetInRange(true);

    // fetch downloads the inclusive range start..end, so 0..99999 is 100,000 bytes. Its callback
    // checks that it receives the shared file and exactly those bytes, then returns accept to
    // allow or refuse the write.
    auto fetch = [&](int64_t start, int64_t end, bool accept) {
        RangeController::VerifyFunction verify = [&, start, end, accept](
                                                     std::shared_ptr<RequestFile> shared,
                                                     std::shared_ptr<RangeController> controller) {
            EXPECT_EQ(shared, file);
            EXPECT_EQ(controller->GetBuffer(), m_content.substr(start, end - start + 1));
            return accept;
        };
        auto controller = std::make_shared<RangeController>(start, end, verify);
        controller->SetRequestFile(file);
        HttpHead head = Get(m_nginx->Url("/setup.bin"));
        head.m_downloadPath = target;
        head.SetRangeController(controller);
        auto worker = RunWorker(head);
        return std::make_pair(worker, controller);
    };

    auto [first, firstRange] = fetch(0, 99999, true);
    EXPECT_EQ(first->GetStatus(), REQUEST_SUCCEEDED);
    EXPECT_EQ(ReadFile(target + ".tmp"), m_content.substr(0, 100000));
    // Its storage may be handed on to the next fragment: no written byte may travel with it.
    EXPECT_TRUE(firstRange->GetBuffer().empty());

    // A refused fragment fails the request and asks its controller for a retry. Its buffer is
    // cleared, and the temporary file stays at the first 100,000 bytes.
    auto [refused, refusedRange] = fetch(100000, 199999, false);
    EXPECT_EQ(refused->GetStatus(), REQUEST_FAILED);
    EXPECT_TRUE(refusedRange->ShouldRetry());
    EXPECT_TRUE(refusedRange->GetBuffer().empty());
    EXPECT_EQ(ReadFile(target + ".tmp"), m_content.substr(0, 100000));

    // Fetching the same range again and accepting it appends the second 100,000 bytes.
    auto [again, againRange] = fetch(100000, 199999, true);
    EXPECT_EQ(again->GetStatus(), REQUEST_SUCCEEDED);
    file->SetInRange(false);
    RequestStatus status = REQUEST_SUCCEEDED;
    // Finalize reports through the status it is given. Success leaves the target holding exactly
    // the two accepted fragments.
    file->Finalize(status);
    EXPECT_EQ(status, REQUEST_SUCCEEDED);
    EXPECT_TRUE(ReadFile(target) == m_content.substr(0, 200000));
}

}  // namespace
