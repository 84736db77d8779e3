/*
 * Runs request workers against the local route server and checks what each one reports. The cases
 * are a set of HTTP answers and redirects, a cancel from another thread, reuse of one connection
 * by workers with fresh handles, and a PUT upload together with a missing upload file. Status,
 * body, error text and destination address are checked. Workers run through the fixture, or are
 * built directly with the fixture's connection manager where a second thread or a handler is
 * needed.
 */
#include "RequestThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpConnectionManager.h"
#include "RecordingHandler.h"
#include "RequestThreadTest.h"

namespace {

TEST_F(RequestThreadTest, StatusAndErrorTextOfEachHttpOutcome) {
    m_server.Route("/ok", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "fine");
    });
    m_server.Route("/missing", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 404, "no such thing");
    });
    m_server.Route("/locked", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 423, "l");
    });
    m_server.Route("/auth", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 401, "a");
    });
    m_server.Route("/broken", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 500, "");
    });
    m_server.Route("/range", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 416, "r");
    });
    m_server.Route("/moved", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.redirect(m_server.Url("/ok"));
    });
    m_server.Route("/elsewhere", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.redirect("file:///etc/passwd");
    });
    struct Case {
        std::string path;
        RequestStatus status;
        std::string response;
        std::string error;  // prefix
    };
    const Case cases[] = {
        {"/ok", REQUEST_SUCCEEDED, "fine", ""},
        {"/missing", REQUEST_NOT_FOUND, "no such thing", "no such thing\n http_code=[404]"},
        {"/locked", REQUEST_LOCKED, "l", "l\n http_code=[423]"},
        {"/auth", REQUEST_UNAUTHORIZED, "a", "a\n http_code=[401]"},
        {"/broken", REQUEST_FAILED, "", "Curl return ok but http request failed, http_code[500]"},
        {"/range", REQUEST_RANGE_ERROR, "r", "r\n http_code=[416]"},
        {"/moved", REQUEST_SUCCEEDED, "fine", ""},
        {"/elsewhere", REQUEST_FAILED, "", "HttpClient : redirect to a non-HTTP address refused"},
    };
    // The expected error is only a prefix; an empty one matches any text, so the success cases do
    // not check the error.
    for (const Case& c : cases) {
        auto worker = RunWorker(Get(m_server.Url(c.path)));
        EXPECT_EQ(worker->GetStatus(), c.status) << c.path;
        EXPECT_EQ(worker->GetResponse(), c.response) << c.path;
        EXPECT_EQ(worker->GetErrMsg().substr(0, c.error.size()), c.error) << c.path;
        // Every case, even the refused redirect, records the server's loopback address as the
        // destination.
        EXPECT_EQ(worker->GetDestIp(), "127.0.0.1") << c.path;
    }
}

TEST_F(RequestThreadTest, CancelEndsARunningTransfer) {
    m_server.Route("/stream", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.setChunkedTransferEncoding(true);
        std::ostream& out = r.send();
        // Sends about 10 s of data in 100-byte chunks every 50 ms; the loop also stops once the
        // server shuts down or the stream fails, so a cancelled client does not hold the server.
        for (int i = 0; i < 200 && !m_server.Stopping() && out.good(); ++i) {
            out << std::string(100, 'x') << std::flush;
            m_server.Pause(50);
        }
    });
    HttpHead head = Get(m_server.Url("/stream"));
    auto handler = std::make_shared<RecordingHandler>();
    auto worker =
        RequestThread::MakeSingleRequest(m_client.GetConnectionManager(), std::make_shared<HttpHead>(head),
                                         handler, nullptr, PROGRESS_NONE, true);
    // run blocks, so it goes on its own thread while this one cancels it 400 ms in, mid-stream.
    std::thread runner([&] { worker->run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto cancelled = Clock::now();
    worker->Cancel();
    runner.join();
    // Measured from the cancel, the worker ended well inside the ~10 s the stream would last.
    EXPECT_LT(Seconds(cancelled), 1.5);
    EXPECT_EQ(worker->GetStatus(), REQUEST_CANCELED);
}

TEST_F(RequestThreadTest, FreshHandlesReuseTheLiveConnection) {
    RouteTestServer server(true);
    std::mutex mutex;
    std::vector<Poco::UInt16> clientPorts;
    server.Route("/api", [&](HTTPServerRequest& request, HTTPServerResponse& r, const RecordedRequest&) {
        {
            // The route handler can run on a server thread, so the ports are gathered under the
            // mutex.
            std::lock_guard lock(mutex);
            clientPorts.push_back(request.clientAddress().port());
        }
        Reply(r, 200, "{}");
    });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(RunWorker(Get(server.Url("/api")))->GetStatus(), REQUEST_SUCCEEDED);
    EXPECT_EQ(m_client.GetConnectionManager()->IdleCount(), 0u);  // HTTP/1.1 handles are not parked
    m_client.Uninit();  // closes the live connection before the server goes
    std::lock_guard lock(mutex);
    ASSERT_EQ(clientPorts.size(), 3u);
    // An unchanged client port means the second and third requests went over the first one's TCP
    // connection.
    EXPECT_EQ(clientPorts[1], clientPorts[0]);
    EXPECT_EQ(clientPorts[2], clientPorts[0]);
}

TEST_F(RequestThreadTest, UploadStreamsTheFileWithPut) {
    m_server.Route("/put", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "stored");
    });
    // The server's recorded body is compared with this file's content byte for byte.
    std::string content = PatternBytes(70000);
    WriteFile((m_dir / "up.bin").string(), content);
    HttpHead head(HttpHead::VERB_PUT);
    head.m_url = m_server.Url("/put");
    head.m_uploadPath = (m_dir / "up.bin").string();
    auto worker = RunWorker(head);
    EXPECT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED);
    RecordedRequest seen = m_server.Requests("/put").at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_TRUE(seen.body == content);

    HttpHead missing = head;
    missing.m_uploadPath = (m_dir / "absent.bin").string();
    auto handler = std::make_shared<RecordingHandler>();
    auto failed = RunWorker(missing, handler);
    // The worker itself ends as REQUEST_PREPARE_FAILED, while the handler is told
    // REQUEST_FILE_ERROR once, with the missing path in the message.
    EXPECT_EQ(failed->GetStatus(), REQUEST_PREPARE_FAILED);
    ASSERT_EQ(handler->Errors().size(), 1u);
    EXPECT_EQ(handler->Errors()[0].status, REQUEST_FILE_ERROR);
    EXPECT_EQ(handler->Errors()[0].body,
              "HttpClient : File prepare failed : " + (m_dir / "absent.bin").string());
}

}  // namespace
