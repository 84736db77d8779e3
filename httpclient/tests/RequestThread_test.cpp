#include "RequestThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "HttpClient.h"
#include "HttpConnectionManager.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "RangeController.h"
#include "RecordingHandler.h"
#include "RequestFile.h"
#include "ResponseHeaderCallback.h"
#include "SlowRequestLog.h"
#include "TestServers.h"
#include "TransferSetup.h"

namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Reply(HTTPServerResponse& response, int status, const std::string& body) {
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

class RequestThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_client.Init());
        HttpSettings::Values values;
        values.retryWaitsMs = {50, 50, 50};
        ASSERT_TRUE(HttpSettings::Apply(values));
    }
    void TearDown() override {
        m_client.Uninit();
        HttpSettings::Reset();
        HttpClient::ClearCookie();
        HttpClient::SetUserAgent("");
        HttpClient::SetLanguage("");
    }

    std::shared_ptr<RequestThread> RunWorker(const HttpHead& head,
                                             std::shared_ptr<IResponseHandler> handler = nullptr) {
        auto worker = RequestThread::MakeSingleRequest(m_client.GetConnectionManager(),
                                                       std::make_shared<HttpHead>(head), handler, nullptr,
                                                       PROGRESS_NONE, true);
        worker->run();
        return worker;
    }

    static HttpHead Get(const std::string& url) {
        HttpHead head(HttpHead::VERB_GET);
        head.m_url = url;
        return head;
    }

    HttpClient m_client{nullptr, nullptr};
    TestHttpServer m_server;
    TempDir m_dir;
};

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
    for (const Case& c : cases) {
        auto worker = RunWorker(Get(m_server.Url(c.path)));
        EXPECT_EQ(worker->GetStatus(), c.status) << c.path;
        EXPECT_EQ(worker->GetResponse(), c.response) << c.path;
        EXPECT_EQ(worker->GetErrMsg().substr(0, c.error.size()), c.error) << c.path;
        EXPECT_EQ(worker->GetDestIp(), "127.0.0.1") << c.path;
    }
}

TEST_F(RequestThreadTest, TimeoutIsRetriedThenReported) {
    m_server.Route("/slow", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        m_server.Pause(2500);
        Reply(r, 200, "late");
    });
    HttpHead head = Get(m_server.Url("/slow"));
    head.m_timeout = 1;
    head.m_leftRetryTimes = 1;
    auto worker = RunWorker(head);
    EXPECT_EQ(worker->GetStatus(), REQUEST_TIMEOUT);
    EXPECT_EQ(m_server.Hits("/slow"), 2);
    EXPECT_EQ(worker->GetErrMsg().rfind("curl perform failed,code = [28] retry left times = [0] , ", 0), 0u)
        << worker->GetErrMsg();
}

// A transfer without a time-out of its own (as a file transfer) ends by its per-request rate floor or
// deadline; without them only the client's stall rule applies and a pause of a few seconds is waited out.
TEST_F(RequestThreadTest, PerRequestRateFloorAndDeadlineEndAStalledTransfer) {
    m_server.Route("/drip", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        const std::string half(1000, 'x');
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
    values.retryWaitsMs = {100, 200, 300};
    ASSERT_TRUE(HttpSettings::Apply(values));
    RawServer truncating([](Poco::Net::StreamSocket& socket, const std::string&) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly half";
        socket.sendBytes(reply.data(), static_cast<int>(reply.size()));
    });
    auto start = Clock::now();
    auto worker = RunWorker(Get(truncating.Url("/")));
    EXPECT_EQ(worker->GetStatus(), REQUEST_FAILED);
    EXPECT_EQ(truncating.Hits(), 4);
    EXPECT_GE(Seconds(start), 0.6);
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
    EXPECT_EQ(worker->GetHeader()->m_connectTimeout, 2);
    EXPECT_GE(elapsed, 2.7);
    EXPECT_LT(elapsed, 4.8);
}

TEST_F(RequestThreadTest, CancelEndsARunningTransfer) {
    m_server.Route("/stream", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.setChunkedTransferEncoding(true);
        std::ostream& out = r.send();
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
    std::thread runner([&] { worker->run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto cancelled = Clock::now();
    worker->Cancel();
    runner.join();
    EXPECT_LT(Seconds(cancelled), 1.5);
    EXPECT_EQ(worker->GetStatus(), REQUEST_CANCELED);
}

TEST_F(RequestThreadTest, NonNumericContentLengthStillEndsWithStatus) {
    RawServer odd([](Poco::Net::StreamSocket& socket, const std::string&) {
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\nConnection: close\r\n\r\nhello world!";
        socket.sendBytes(reply.data(), static_cast<int>(reply.size()));
    });
    struct Finish : IRequestProgressIndicator {
        void OnRequestFinished(std::shared_ptr<RequestThread>) override { ++finished; }
        void OnRequestProgress(std::shared_ptr<RequestThread>) override {}
        std::atomic<int> finished{0};
    } indicator;
    HttpHead head = Get(odd.Url("/file.bin"));
    head.m_downloadPath = m_dir.File("file.bin");
    auto worker =
        RequestThread::MakeSingleRequest(m_client.GetConnectionManager(), std::make_shared<HttpHead>(head),
                                         nullptr, &indicator, PROGRESS_NONE, true);
    worker->run();
    EXPECT_EQ(indicator.finished, 1);
    EXPECT_EQ(worker->GetStatus(), REQUEST_FAILED);
    EXPECT_EQ(worker->GetErrMsg(), "Invalid input: 12abc");
    EXPECT_EQ(odd.Hits(), 1);  // not retried
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("file.bin")));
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
    EXPECT_EQ(TransferSetup::HeaderFunction(line, 1, sizeof(line) - 1, worker.get()), sizeof(line) - 1);
    EXPECT_EQ(worker->GetResponseHeaders().count("nocolonhere"), 0u);
    EXPECT_EQ(worker->GetResponseHeaders().count("nocolonhere\r\n"), 0u);
    EXPECT_NE(worker->GetResponseHeaderStr().find("set-cookie : ......\n"), std::string::npos);
    EXPECT_EQ(worker->GetResponseHeaderStr().find("secret"), std::string::npos);
}

TEST_F(RequestThreadTest, ApiRequestCarriesIdentityHeadersAndCookies) {
    m_server.Route("/api", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "{}");
    });
    HttpClient::SetUserAgent("KestrelTest/1");
    HttpClient::SetLanguage("en-US");
    HttpClient::AddCookieValue("s", "1", 0);
    HttpHead head = Get(m_server.Url("/api"));
    head.m_extraHeader = "X-Extra: a:b\r\nX-Other: 2";
    auto worker = RunWorker(head);
    ASSERT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED);
    auto seen = m_server.Requests("/api").at(0).headers;
    EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(m_server.Port()));
    EXPECT_EQ(seen["user-agent"], "KestrelTest/1");
    EXPECT_EQ(seen["x-request-id"], head.GetRequestId());
    EXPECT_EQ(seen["x-ocn"], "17");
    EXPECT_EQ(seen["accept-encoding"], "gzip");
    EXPECT_EQ(seen["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(seen["charsets"], "utf-8");
    EXPECT_EQ(seen["device-language"], "en-US");
    EXPECT_EQ(seen["cookie"], "s=1;");
    EXPECT_EQ(seen["x-extra"], "a:b");
    EXPECT_EQ(seen["x-other"], "2");
}

TEST_F(RequestThreadTest, DownloadSendsIdentityOnlyToTrustedHosts) {
    m_server.Route("/pkg", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "data");
    });
    HttpClient::SetLanguage("en-US");
    HttpClient::SetUserAgent("KestrelTest/1");
    HttpClient::AddCookieValue("s", "1", 0);
    HttpSettings::Values values;
    values.trustedDomainSuffixes = {".localhost"};
    ASSERT_TRUE(HttpSettings::Apply(values));
    std::string port = std::to_string(m_server.Port());
    const struct {
        std::string url;
        bool trusted;
    } cases[] = {
        {"http://localhost:" + port + "/pkg", true},
        {"http://127.0.0.1:" + port + "/pkg", false},
        // The text ends like a trusted host, but libcurl connects to 127.0.0.1.
        {"http://127.0.0.1:" + port + "/pkg#.localhost", false},
        {"http://127.0.0.1:" + port + "/pkg?.localhost", false},
        {"http://a.localhost@127.0.0.1:" + port + "/pkg", false},
    };
    for (const auto& c : cases) {
        HttpHead head = Get(c.url);
        head.m_downloadPath = m_dir.File("pkg");
        auto worker = RunWorker(head);
        ASSERT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED) << c.url << " " << worker->GetErrMsg();
        EXPECT_EQ(ReadFile(m_dir.File("pkg")), "data");
        auto seen = m_server.Requests("/pkg").back().headers;
        EXPECT_EQ(seen.count("x-request-id"), c.trusted ? 1u : 0u) << c.url;
        EXPECT_EQ(seen.count("device-language"), c.trusted ? 1u : 0u) << c.url;
        EXPECT_EQ(seen.count("cookie"), c.trusted ? 1u : 0u) << c.url;
        EXPECT_EQ(seen["user-agent"], "KestrelTest/1");
    }
}

TEST_F(RequestThreadTest, RedirectsKeepTheIdentityWithTheOriginalHostAndEndWhenRefused) {
    TestHttpServer other;
    auto landing = [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "landed");
    };
    auto redirect = [](const std::string& location) {
        return [location](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
            r.set("Location", location);
            Reply(r, 302, "moved");
        };
    };
    other.Route("/landing", landing);
    m_server.Route("/landing", landing);
    m_server.Route("/same", redirect("/landing"));
    m_server.Route("/other", redirect("http://localhost:" + std::to_string(other.Port()) + "/landing"));
    m_server.Route("/file", redirect("file:///etc/hostname"));
    m_server.Route("/loop", redirect("/loop"));
    HttpClient::SetLanguage("en-US");
    HttpClient::AddCookieValue("s", "1", 0);

    const struct {
        const char* path;
        RequestStatus status;
        TestHttpServer* landedOn;  // null: the request must not land anywhere
        bool identity;
    } cases[] = {
        {"/same", REQUEST_SUCCEEDED, &m_server, true},
        {"/other", REQUEST_SUCCEEDED, &other, false},
        {"/file", REQUEST_FAILED, nullptr, false},
        {"/loop", REQUEST_FAILED, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int landedBefore = m_server.Hits("/landing") + other.Hits("/landing");
        HttpHead head = Get(m_server.Url(c.path));
        head.m_extraHeader = "Authorization: Bearer t0ken";
        auto worker = RunWorker(head);
        EXPECT_EQ(worker->GetStatus(), c.status) << worker->GetErrMsg();
        EXPECT_EQ(m_server.Hits("/landing") + other.Hits("/landing"), landedBefore + (c.landedOn ? 1 : 0));
        if (!c.landedOn) {
            EXPECT_EQ(worker->GetResponse().find("landed"), std::string::npos);
            continue;
        }
        EXPECT_EQ(worker->GetResponse(), "landed");
        auto seen = c.landedOn->Requests("/landing").back().headers;
        for (const char* name : {"cookie", "x-request-id", "device-language", "authorization"})
            EXPECT_EQ(seen.count(name), c.identity ? 1u : 0u) << name;
    }
    EXPECT_EQ(m_server.Hits("/loop"), 11);  // the first answer and ten redirects
}

TEST_F(RequestThreadTest, FreshHandlesReuseTheLiveConnection) {
    TestHttpServer server(true);
    std::mutex mutex;
    std::vector<Poco::UInt16> clientPorts;
    server.Route("/api", [&](HTTPServerRequest& request, HTTPServerResponse& r, const RecordedRequest&) {
        {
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
    EXPECT_EQ(clientPorts[1], clientPorts[0]);
    EXPECT_EQ(clientPorts[2], clientPorts[0]);
}

TEST_F(RequestThreadTest, LineBreakInAHeaderValueRefusesTheRequest) {
    m_server.Route("/api", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "{}");
    });
    const struct {
        const char* userAgent;
        const char* language;
        const char* extra;
    } cases[] = {
        {"Kestrel/1\r\nX-Injected: 1", "en", ""},
        {"Kestrel/1", "en\nX-Injected: 1", ""},
        {"Kestrel/1", "en", "X-Fine: 1\r\nX-Bad: a\rX-Injected: 1"},
    };
    for (const auto& c : cases) {
        HttpClient::SetUserAgent(c.userAgent);
        HttpClient::SetLanguage(c.language);
        HttpHead head = Get(m_server.Url("/api"));
        head.m_extraHeader = c.extra;
        auto worker = RunWorker(head);
        EXPECT_EQ(worker->GetStatus(), REQUEST_PREPARE_FAILED) << c.userAgent << c.language << c.extra;
        EXPECT_NE(worker->GetErrMsg().find("line break refused"), std::string::npos) << worker->GetErrMsg();
    }
    EXPECT_EQ(m_server.Hits("/api"), 0);
}

TEST_F(RequestThreadTest, MultipartRequestSendsItsOwnHeaders) {
    m_server.Route("/upload", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "ok");
    });
    HttpClient::SetLanguage("en-US");
    HttpHead head = Get(m_server.Url("/upload"));
    head.AddMultipartFormData("field", "value");
    head.EndMultipartFormData();
    ASSERT_EQ(RunWorker(head)->GetStatus(), REQUEST_SUCCEEDED);
    RecordedRequest seen = m_server.Requests("/upload").at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.headers["content-type"], "multipart/form-data; boundary=" + HttpHead::DEFAULT_BOUNDARY());
    EXPECT_EQ(seen.headers["content-length"], std::to_string(head.GetPostData().size()));
    EXPECT_EQ(seen.headers.count("device-language"), 0u);
    EXPECT_EQ(seen.body, head.GetPostData());
}

TEST_F(RequestThreadTest, UploadStreamsTheFileWithPut) {
    m_server.Route("/put", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "stored");
    });
    std::string content = PatternBytes(70000);
    WriteFile(m_dir.File("up.bin"), content);
    HttpHead head(HttpHead::VERB_PUT);
    head.m_url = m_server.Url("/put");
    head.m_uploadPath = m_dir.File("up.bin");
    auto worker = RunWorker(head);
    EXPECT_EQ(worker->GetStatus(), REQUEST_SUCCEEDED);
    RecordedRequest seen = m_server.Requests("/put").at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_TRUE(seen.body == content);

    HttpHead missing = head;
    missing.m_uploadPath = m_dir.File("absent.bin");
    auto handler = std::make_shared<RecordingHandler>();
    auto failed = RunWorker(missing, handler);
    EXPECT_EQ(failed->GetStatus(), REQUEST_PREPARE_FAILED);
    ASSERT_EQ(handler->Errors().size(), 1u);
    EXPECT_EQ(handler->Errors()[0].status, REQUEST_FILE_ERROR);
    EXPECT_EQ(handler->Errors()[0].body, "HttpClient : File prepare failed : " + m_dir.File("absent.bin"));
}

TEST_F(RequestThreadTest, SkipBodyHeaderCallbackEndsDownloadSkipped) {
    m_server.Route("/big", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, std::string(5000, 'b'));
    });
    HttpHead head = Get(m_server.Url("/big"));
    head.m_downloadPath = m_dir.File("big");
    head.SetResponseHeaderCallback(std::make_shared<ResponseHeaderCallback>(true, 0));
    auto worker = RunWorker(head);
    EXPECT_EQ(worker->GetStatus(), REQUEST_SKIPPED);
    EXPECT_EQ(m_server.Requests("/big").at(0).method, "HEAD");
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("big")));
}

TEST_F(RequestThreadTest, HeaderCallbackTimeoutOverridesTheTotalTimeout) {
    HttpHead head = Get(m_server.Url("/x"));
    head.SetResponseHeaderCallback(std::make_shared<ResponseHeaderCallback>(false, 30));
    auto worker = RequestThread::MakeSingleRequest(nullptr, std::make_shared<HttpHead>(head), nullptr,
                                                   nullptr, PROGRESS_NONE, true);
    CURL* handle = curl_easy_init();
    worker->_ResetTimeout(handle, 0, 0);
    curl_easy_cleanup(handle);
    EXPECT_EQ(worker->GetHeader()->m_timeout, 30);
    EXPECT_EQ(worker->GetHeader()->m_connectTimeout, 3);
}

TEST_F(RequestThreadTest, SlowRequestLogIsLimitedToSixtyPerMinute) {
    SlowRequestLog::Reset();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(SlowRequestLog::IsAllowed()) << i;
    EXPECT_FALSE(SlowRequestLog::IsAllowed());
    EXPECT_FALSE(SlowRequestLog::IsAllowed());
    SlowRequestLog::Reset();
}

TEST_F(RequestThreadTest, SlowRequestWritesTheDetailedLog) {
    SlowRequestLog::Reset();
    m_server.Route("/post", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 200, "ok");
    });
    HttpHead head = Get(m_server.Url("/post"));
    head.AddPostData("a=1");
    auto handler = std::make_shared<RecordingHandler>();
    ASSERT_EQ(RunWorker(head, handler)->GetStatus(), REQUEST_SUCCEEDED);
    // Plain HTTP makes no TLS connection, which counts as slow.
    ASSERT_EQ(handler->Logs().size(), 1u);
    std::string log = handler->Logs()[0];
    EXPECT_EQ(log.rfind("Client request id: " + head.GetRequestId() + "\n", 0), 0u) << log;
    EXPECT_NE(
        log.find("request transfer timeout limit: 15 second.\nrequest connect timeout limit: 3 second.\n"),
        std::string::npos);
    EXPECT_NE(log.find("Client request: " + head.m_url + "\nrequest type: 1\nrequest post data: a=1\n"),
              std::string::npos);
    EXPECT_NE(log.find("request redirect time: "), std::string::npos);
    SlowRequestLog::Reset();
}

class NginxTransferTest : public RequestThreadTest {
protected:
    void SetUp() override {
        RequestThreadTest::SetUp();
        m_content = PatternBytes(1 << 20);
        WriteFile(m_www.File("setup.bin"), m_content);
        m_nginx = std::make_unique<NginxServer>(m_www.Path());
        ASSERT_TRUE(m_nginx->Ready());
    }
    TempDir m_www;
    std::string m_content;
    std::unique_ptr<NginxServer> m_nginx;
};

TEST_F(NginxTransferTest, ResumedDownloadAppendsTheRemainingBytes) {
    std::string target = m_dir.File("setup.bin");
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
    std::string target = m_dir.File("setup.bin");
    auto file = std::make_shared<RequestFile>(true, "", true);
    file->SetFileName(target);
    ASSERT_TRUE(file->Prepare());
    file->SetInRange(true);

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

    auto [refused, refusedRange] = fetch(100000, 199999, false);
    EXPECT_EQ(refused->GetStatus(), REQUEST_FAILED);
    EXPECT_TRUE(refusedRange->ShouldRetry());
    EXPECT_TRUE(refusedRange->GetBuffer().empty());
    EXPECT_EQ(ReadFile(target + ".tmp"), m_content.substr(0, 100000));

    auto [again, againRange] = fetch(100000, 199999, true);
    EXPECT_EQ(again->GetStatus(), REQUEST_SUCCEEDED);
    file->SetInRange(false);
    RequestStatus status = REQUEST_SUCCEEDED;
    file->Finalize(status);
    EXPECT_EQ(status, REQUEST_SUCCEEDED);
    EXPECT_TRUE(ReadFile(target) == m_content.substr(0, 200000));
}

}  // namespace
