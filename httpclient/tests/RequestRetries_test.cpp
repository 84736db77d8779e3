/*
 * Checks how a request worker retries and how it ends in these cases: a slow answer, a stalled
 * transfer, a broken body, a refused connection and a connect time-out. It also checks how a
 * header callback's time-out replaces the total one. Each test runs one worker to the end on its
 * own thread through the fixture, whose retry pauses are 50 ms unless a test applies its own
 * waits. The server's hit counts and the elapsed times show whether a retry or a pause happened.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "RecordingHandler.h"
#include "RequestThread.h"
#include "RequestThreadTest.h"
#include "ResponseHeaderCallback.h"

namespace {

TEST_F(RequestThreadTest, TimeoutIsRetriedThenReported) {
    m_server.Route("/slow", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        // The 2.5 s pause outlasts the 1 s time-out on both the first attempt and the one retry,
        // so neither gets an answer.
        m_server.Pause(2500);
        Reply(r, 200, "late");
    });
    HttpHead head = Get(m_server.Url("/slow"));
    head.m_timeout = 1;
    head.m_leftRetryTimes = 1;
    auto worker = RunWorker(head);
    EXPECT_EQ(worker->GetStatus(), REQUEST_TIMEOUT);
    EXPECT_EQ(m_server.Hits("/slow"), 2);
    // rfind from position 0 can match only at the start, so this is a prefix test; 28 is curl's
    // time-out code.
    EXPECT_EQ(worker->GetErrMsg().rfind("curl perform failed,code = [28] retry left times = [0] , ", 0), 0u)
        << worker->GetErrMsg();
}

// A transfer without a time-out of its own (as a file transfer) ends by its per-request rate floor or
// deadline; without them only the client's stall rule applies and a pause of a few seconds is waited out.
TEST_F(RequestThreadTest, PerRequestRateFloorAndDeadlineEndAStalledTransfer) {
    m_server.Route("/drip", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        const std::string half(1000, 'x');
        // 2000 bytes are announced, but only the first 1000 arrive before a 4 s gap with no data
        // at all.
        r.setContentLength(2 * static_cast<std::streamsize>(half.size()));
        std::ostream& out = r.send();
        out << half << std::flush;
        m_server.Pause(4000);
        out << half << std::flush;
    });
    // A transfer that waited out the pause would succeed: the status alone shows which rule ended it.
    const struct {
        const char* name;
        int32_t bytesPerSecond;
        int32_t seconds;
        int32_t deadline;
        RequestStatus status;
    } cases[] = {
        {"rate floor", 1024, 1, 0, REQUEST_TIMEOUT},
        {"deadline", 0, 0, 1, REQUEST_TIMEOUT},
        {"client's stall rule", 0, 0, 0, REQUEST_SUCCEEDED},
    };
    for (const auto& c : cases) {
        HttpHead head = Get(m_server.Url("/drip"));
        // Takes away the general time-out, so only the case's own limits, or none, can end the
        // transfer.
        head.m_bApplyTimeout = false;
        head.m_leftRetryTimes = 0;
        head.m_lowSpeedBytesPerSecond = c.bytesPerSecond;
        head.m_lowSpeedSeconds = c.seconds;
        head.m_deadlineSeconds = c.deadline;
        auto worker = RunWorker(head);
        EXPECT_EQ(worker->GetStatus(), c.status) << c.name << ": " << worker->GetErrMsg();
    }
}

TEST_F(RequestThreadTest, BrokenBodyIsRetriedWithPausesButRefusedConnectionIsNot) {
    HttpSettings::Values values;
    // These waits replace the fixture's 50 ms ones; three retries pause 100 + 200 + 300 = 600 ms
    // in all, which the elapsed-time check below looks for.
    values.retryWaitsMs = {100, 200, 300};
    ASSERT_TRUE(HttpSettings::Apply(values));
    RawServer truncating([](Poco::Net::StreamSocket& socket, const std::string&) {
        // Announces 100 bytes but sends only the nine of "only half" and closes, so every attempt
        // ends with a short body.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly half";
        socket.sendBytes(reply.data(), static_cast<int>(reply.size()));
    });
    auto start = Clock::now();
    auto worker = RunWorker(Get(truncating.Url("/")));
    EXPECT_EQ(worker->GetStatus(), REQUEST_FAILED);
    EXPECT_EQ(truncating.Hits(), 4);
    EXPECT_GE(Seconds(start), 0.6);
    // All retries are used up, while the refused connection below keeps the default three because
    // it fails without any retry.
    EXPECT_EQ(worker->GetHeader()->GetLeftRetryTimes(), 0u);

    auto refused = RunWorker(Get("http://127.0.0.1:" + std::to_string(FreePort()) + "/"));
    EXPECT_EQ(refused->GetStatus(), REQUEST_FAILED);
    EXPECT_EQ(refused->GetHeader()->GetLeftRetryTimes(), 3u);
}

TEST_F(RequestThreadTest, ConnectTimeoutRetriesAtOnceWithDoubleConnectTimeout) {
    HttpSettings::Values values;
    values.retryWaitsMs = {3000, 3000, 3000};  // a pause would show in the elapsed time
    ASSERT_TRUE(HttpSettings::Apply(values));
    BlackholeServer blackhole;
    HttpHead head = Get(blackhole.Url());
    head.m_connectTimeout = 1;
    head.m_leftRetryTimes = 1;
    auto handler = std::make_shared<RecordingHandler>();
    auto start = Clock::now();
    auto worker = RunWorker(head, handler);
    double elapsed = Seconds(start);
    EXPECT_EQ(worker->GetStatus(), REQUEST_TIMEOUT);
    // The retry came at once with the connect time-out doubled to 2 s: 1 s plus 2 s is about 3 s,
    // while a 3 s pause in between would have pushed the run past 6 s.
    EXPECT_EQ(worker->GetHeader()->m_connectTimeout, 2);
    EXPECT_GE(elapsed, 2.7);
    EXPECT_LT(elapsed, 4.8);
}

TEST_F(RequestThreadTest, HeaderCallbackTimeoutOverridesTheTotalTimeout) {
    HttpHead head = Get(m_server.Url("/x"));
    head.SetResponseHeaderCallback(std::make_shared<ResponseHeaderCallback>(false, 30));
    // The worker is never run, so it needs no connection manager; only its time-out setup is
    // called, on a handle made here.
    auto worker = RequestThread::MakeSingleRequest(nullptr, std::make_shared<HttpHead>(head), nullptr,
                                                   nullptr, PROGRESS_NONE, true);
    CURL* handle = curl_easy_init();
    worker->_ResetTimeout(handle, 0, 0);
    curl_easy_cleanup(handle);
    // The callback's 30 s replaces the total time-out, while the connect time-out comes out as 3
    // s.
    EXPECT_EQ(worker->GetHeader()->m_timeout, 30);
    EXPECT_EQ(worker->GetHeader()->m_connectTimeout, 3);
}

}  // namespace
