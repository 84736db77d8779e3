/*
 * Checks the process-wide limit on detailed slow-request logs, and the contents of one such log
 * written through the response handler.
 */
#include "SlowRequestLog.h"

#include <gtest/gtest.h>

#include "RecordingHandler.h"
#include "RequestThreadTest.h"

namespace {

// The limiter is process-wide: each test starts with a fresh window and leaves one behind.
class SlowRequestLogTest : public RequestThreadTest {
protected:
    void SetUp() override {
        RequestThreadTest::SetUp();
        // Reset after the fixture's setup, so each test counts from an empty window.
        SlowRequestLog::Reset();
    }
    void TearDown() override {
        SlowRequestLog::Reset();
        RequestThreadTest::TearDown();
    }
};

TEST_F(SlowRequestLogTest, DetailedLogIsLimitedToSixtyPerMinute) {
    // Sixty calls within one window are allowed; the sixty-first and any later ones are refused.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(SlowRequestLog::IsAllowed()) << i;
    EXPECT_FALSE(SlowRequestLog::IsAllowed());
    EXPECT_FALSE(SlowRequestLog::IsAllowed());
}

TEST_F(SlowRequestLogTest, SlowRequestWritesTheDetailedLog) {
    m_server.Route("/post", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "ok");
    });
    HttpHead head = Get(m_server.Url("/post"));
    // The post data makes the log show request type 1 and the post-data line checked below.
    head.AddPostData("a=1");
    auto handler = std::make_shared<RecordingHandler>();
    ASSERT_EQ(RunWorker(head, handler)->GetStatus(), REQUEST_SUCCEEDED);
    // Plain HTTP makes no TLS connection, which counts as slow.
    ASSERT_EQ(handler->Logs().size(), 1u);
    std::string log = handler->Logs()[0];
    EXPECT_EQ(log.rfind("Client request id: " + head.GetRequestId() + "\n", 0), 0u) << log;
    // 15 s and 3 s are the head's limits, which this test leaves unchanged.
    EXPECT_NE(
        log.find("request transfer timeout limit: 15 second.\nrequest connect timeout limit: 3 second.\n"),
        std::string::npos);
    EXPECT_NE(log.find("Client request: " + head.m_url + "\nrequest type: 1\nrequest post data: a=1\n"),
              std::string::npos);
    EXPECT_NE(log.find("request redirect time: "), std::string::npos);
}

}  // namespace
