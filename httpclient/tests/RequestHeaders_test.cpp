/*
 * Tests how response headers are read. A Content-Length that is not a number ends the request as
 * failed, without retry, with one finish notice and no file. Header lines are split at their first
 * colon and stored under lower-case names, and values of Set-Cookie are masked in the header text.
 * A response header callback can end a download as skipped after a HEAD request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "IRequestProgressIndicator.h"
#include "RequestThread.h"
#include "RequestThreadTest.h"
#include "ResponseHeaderCallback.h"
#include "TransferSetup.h"

namespace {

TEST_F(RequestThreadTest, NonNumericContentLengthStillEndsWithStatus) {
    RawServer odd([](Poco::Net::StreamSocket& socket, const std::string&) {
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\nConnection: close\r\n\r\nhello world!";
        socket.sendBytes(reply.data(), static_cast<int>(reply.size()));
    });
    // Counts finish notices to show the failure is reported once.
    struct Finish : IRequestProgressIndicator {
        void OnRequestFinished(std::shared_ptr<RequestThread>) override { ++finished; }
        void OnRequestProgress(std::shared_ptr<RequestThread>) override {}
        std::atomic<int> finished{0};
    } indicator;
    HttpHead head = Get(odd.Url("/file.bin"));
    head.m_downloadPath = (m_dir / "file.bin").string();
    auto worker =
        RequestThread::MakeSingleRequest(m_client.GetConnectionManager(), std::make_shared<HttpHead>(head),
                                         nullptr, &indicator, PROGRESS_NONE, true);
    worker->run();
    EXPECT_EQ(indicator.finished, 1);
    EXPECT_EQ(worker->GetStatus(), REQUEST_FAILED);
    // The message names the raw header value.
    EXPECT_EQ(worker->GetErrMsg(), "Invalid input: 12abc");
    EXPECT_EQ(odd.Hits(), 1);  // not retried
    EXPECT_FALSE(std::filesystem::exists((m_dir / "file.bin").string()));
}

TEST_F(RequestThreadTest, HeaderLinesAreSplitAtTheFirstColon) {
    RawServer headers([](Poco::Net::StreamSocket& socket, const std::string&) {
        std::string reply =
            "HTTP/1.1 200 OK\r\nX-Colon: a:b: c \r\nSet-Cookie: secret=1\r\nContent-Length: "
            "2\r\n"
            "Connection: close\r\n\r\nok";
        socket.sendBytes(reply.data(), static_cast<int>(reply.size()));
    });
    auto worker = RunWorker(Get(headers.Url("/")));
    ASSERT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED) << worker->GetErrMsg();
    std::string value;
    EXPECT_TRUE(worker->GetHeader("X-COLON", value));
    EXPECT_EQ(value, "a:b: c");
    // libcurl itself refuses such a line from the wire, so it is handed to the header function directly.
    char line[] = "NoColonHere\r\n";
    // The full size is returned, so libcurl does not abort the transfer over the line, and the
    // line adds no header.
    EXPECT_EQ(TransferSetup::HeaderFunction(line, 1, sizeof(line) - 1, worker.get()), sizeof(line) - 1);
    EXPECT_EQ(worker->GetResponseHeaders().count("nocolonhere"), 0u);
    EXPECT_EQ(worker->GetResponseHeaders().count("nocolonhere\r\n"), 0u);
    // The Set-Cookie value is replaced by dots in the header text, and the original value does not
    // appear there.
    EXPECT_NE(worker->GetResponseHeaderStr().find("set-cookie : ......\n"), std::string::npos);
    EXPECT_EQ(worker->GetResponseHeaderStr().find("secret"), std::string::npos);
}

TEST_F(RequestThreadTest, SkipBodyHeaderCallbackEndsDownloadSkipped) {
    m_server.Route("/big", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, std::string(5000, 'b'));
    });
    HttpHead head = Get(m_server.Url("/big"));
    head.m_downloadPath = (m_dir / "big").string();
    // With this callback the first request sent is a HEAD, and the download ends skipped with no
    // file written.
    head.SetResponseHeaderCallback(std::make_shared<ResponseHeaderCallback>(true, 0));
    auto worker = RunWorker(head);
    EXPECT_EQ(worker->GetStatus(), REQUEST_SKIPPED);
    EXPECT_EQ(m_server.Requests("/big").at(0).method, "HEAD");
    EXPECT_FALSE(std::filesystem::exists((m_dir / "big").string()));
}

}  // namespace
