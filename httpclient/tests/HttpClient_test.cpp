/*
 * Drives HttpClient end to end against a local RouteTestServer. It covers the Init gate, logging
 * of failed synchronous requests, where completions are delivered, sharing and takeover of
 * identical requests, the pool's priority queue, shutdown, the server clock, proxy credentials and
 * the serial table. The fixture's /hold route keeps a transfer open for 1 s, or 4.5 s when the URI
 * holds 'long'. /order records each request's id in arrival order, and /ok answers at once.
 * RecordingHandler objects collect responses, errors and progress for the tests to wait on.
 * TearDown calls Uninit and resets HttpSettings so that pool threads and changed settings do not
 * outlive a test.
 */
#include "HttpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "HttpHead.h"
#include "HttpSettings.h"
#include "HttpUtility.h"
#include "ILogHelper.h"
#include "RecordingHandler.h"
#include "RequestThread.h"
#include "ResponseHeaderCallback.h"
#include "TestServers.h"

namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using namespace std::chrono_literals;

// Sends a complete answer with the given status and a Content-Length that matches the body.
void Reply(HTTPServerResponse& response, int status, const std::string& body) {
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

// Log double for the client's ILogHelper. Lines can come from client threads, so access is locked.
class Log : public ILogHelper {
public:
    void OnLog(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_texts.push_back(text);
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.Route("/hold",
                       [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest& seen) {
                           // Pausing inside the handler keeps the client's transfer open, which
                           // the sharing, takeover and pool tests depend on.
                           m_server.Pause(seen.uri.find("long") != std::string::npos ? 4500 : 1000);
                           Reply(r, 200, "held");
                       });
        m_server.Route("/order",
                       [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest& seen) {
                           {
                               std::lock_guard lock(m_orderMutex);
                               // Keeps only what follows the first '=', so '/order?id=high'
                               // records 'high'.
                               m_order.push_back(seen.uri.substr(seen.uri.find('=') + 1));
                           }
                           Reply(r, 200, "ok");
                       });
        m_server.Route("/ok", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
            Reply(r, 200, "ok");
        });
    }
    void TearDown() override {
        m_client.Uninit();
        HttpSettings::Reset();
    }

    // Builds a GET for a server path. With mainThread set, completion waits until PumpNotifyEvents
    // runs on the thread that called Init.
    HttpHead Get(const std::string& path, bool mainThread = false) {
        HttpHead head(HttpHead::VERB_GET);
        head.m_url = m_server.Url(path);
        head.m_bNotifyOnMainThread = mainThread;
        return head;
    }
    std::vector<std::string> Order() {
        std::lock_guard lock(m_orderMutex);
        return m_order;
    }
    // Fills every pool thread with a request that holds for a while.
    std::vector<std::shared_ptr<RecordingHandler>> FillPool() {
        std::vector<std::shared_ptr<RecordingHandler>> handlers;
        // The '&i' suffix makes each request distinct so they are not merged into one transfer,
        // and 'long' keeps each one busy for 4.5 s.
        for (int i = 0; i < HttpClient::kMaxThreads; ++i) {
            handlers.push_back(std::make_shared<RecordingHandler>());
            m_client.SendRequest(Get("/hold?long&" + std::to_string(i)), handlers.back());
        }
        return handlers;
    }

    RouteTestServer m_server;
    Log m_log;
    // Built with no network monitor and with m_log, so the tests can read what the client logs.
    HttpClient m_client{nullptr, &m_log};
    std::mutex m_orderMutex;
    std::vector<std::string> m_order;
};

// Before Init, the synchronous call returns REQUEST_NOT_INITIALIZED without touching the output or
// reaching the server. An asynchronous request stays in REQUEST_CREATED.
TEST_F(HttpClientTest, SynchronousRequestIsRefusedBeforeInit) {
    std::string response = "untouched";
    EXPECT_EQ(m_client.SendRequestAndWait(Get("/ok"), response), REQUEST_NOT_INITIALIZED);
    EXPECT_EQ(response, "untouched");
    EXPECT_EQ(m_server.Hits("/ok"), 0);
    auto never = m_client.SendRequest(Get("/ok"), std::make_shared<RecordingHandler>());
    EXPECT_EQ(never->GetStatus(), REQUEST_CREATED);
}

TEST_F(HttpClientTest, SynchronousRequestLogsOnlyFailures) {
    ASSERT_TRUE(m_client.Init());
    std::string response;
    EXPECT_EQ(m_client.SendRequestAndWait(Get("/ok"), response), REQUEST_SUCCEEDED);
    EXPECT_EQ(response, "ok");
    // The test thread called Init, so it counts as the UI thread.
    ASSERT_EQ(m_log.Texts().size(), 1u);
    EXPECT_EQ(m_log.Texts()[0], "Freeze Warning : Send sync request in UI thread: " + m_server.Url("/ok"));

    // The filters strip secrets from the log: the URL filter drops the query and the post-data
    // filter replaces the body. Neither 'secret' nor 'hunter2' may then appear.
    HttpHead failing = Get("/missing?token=secret");
    failing.AddPostData("password=hunter2");
    failing.m_urlLogFilter = [](const std::string& url) { return url.substr(0, url.find('?')); };
    failing.m_postDataLogFilter = [](const std::string&) { return std::string("<hidden>"); };
    EXPECT_EQ(m_client.SendRequestAndWait(failing, response), REQUEST_NOT_FOUND);
    // The failure adds two lines after the freeze warning. The third line holds the status, the
    // filtered URL, the request id, body, headers, server address and the error text with its HTTP
    // code.
    ASSERT_EQ(m_log.Texts().size(), 3u);
    std::string text = m_log.Texts()[2];
    EXPECT_EQ(text.rfind(
                  "Sync Request completed, status [12], cost [0s]\nSync Client request : " +
                      m_server.Url("/missing") + "\nSync Client request-id : " + failing.GetRequestId() +
                      "\nSync Post data: <hidden>\nSync Response Content: no route\nSync Response header: \n",
                  0),
              0u)
        << text;
    EXPECT_NE(text.find("Server ip: 127.0.0.1\nSync Response error: [no route\n http_code=[404]]"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// Without m_bNotifyOnMainThread the handler runs on a client thread. With it, the result waits
// until the initializing thread pumps events.
TEST_F(HttpClientTest, CompletionReachesWorkerDispatchLoopOrPumpingThread) {
    ASSERT_TRUE(m_client.Init());
    auto viaLoop = std::make_shared<RecordingHandler>();
    m_client.SendRequest(Get("/ok"), viaLoop);
    ASSERT_TRUE(viaLoop->WaitResponses(1));
    EXPECT_EQ(viaLoop->Responses()[0].status, REQUEST_SUCCEEDED);
    EXPECT_NE(viaLoop->ResponseThread(), std::this_thread::get_id());

    auto onMain = std::make_shared<RecordingHandler>();
    m_client.SendRequest(Get("/ok", true), onMain, PROGRESS_DOWNLOAD);
    // Getting no answer within 800 ms shows the result is held back, not delivered by a worker.
    EXPECT_FALSE(onMain->WaitResponses(1, 800ms));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (onMain->Responses().empty() && std::chrono::steady_clock::now() < deadline) {
        // Pumps in 50 ms slices until the answer arrives or 10 s pass. The progress reported under
        // PROGRESS_DOWNLOAD must end at 100.
        m_client.PumpNotifyEvents(50ms);
    }
    ASSERT_EQ(onMain->Responses().size(), 1u);
    EXPECT_EQ(onMain->Responses()[0].body, "ok");
    ASSERT_FALSE(onMain->Progress().empty());
    EXPECT_EQ(onMain->Progress().back(), 100);
    EXPECT_EQ(onMain->ResponseThread(), std::this_thread::get_id());

    // Pumping from a thread other than the one that called Init delivers nothing and returns 0.
    std::thread other([this] { EXPECT_EQ(m_client.PumpNotifyEvents(0ms), 0u); });
    other.join();
}

// An exception thrown from OnResponse is caught and reported to the same handler as an error with
// REQUEST_FAILED and the text 'OnResponse Exception'.
TEST_F(HttpClientTest, HandlerExceptionBecomesAnError) {
    ASSERT_TRUE(m_client.Init());
    auto handler = std::make_shared<RecordingHandler>();
    handler->ThrowOnResponse();
    m_client.SendRequest(Get("/ok"), handler);
    ASSERT_TRUE(handler->WaitErrors(1));
    EXPECT_EQ(handler->Errors()[0].status, REQUEST_FAILED);
    EXPECT_EQ(handler->Errors()[0].body, "OnResponse Exception");
}

// The second identical GET is sent 200 ms into the first one's 1 s hold and joins the running
// transfer. The server sees one hit, both handlers get 'held', and the second head carries the
// first request's id.
TEST_F(HttpClientTest, IdenticalRequestsShareOneTransfer) {
    ASSERT_TRUE(m_client.Init());
    auto first = std::make_shared<RecordingHandler>();
    auto second = std::make_shared<RecordingHandler>();
    auto firstRequest = m_client.SendRequest(Get("/hold"), first);
    std::this_thread::sleep_for(200ms);
    m_client.SendRequest(Get("/hold"), second);
    ASSERT_TRUE(first->WaitResponses(1));
    ASSERT_TRUE(second->WaitResponses(1));
    EXPECT_EQ(m_server.Hits("/hold"), 1);
    EXPECT_EQ(first->Responses()[0].status, REQUEST_SUCCEEDED);
    EXPECT_EQ(second->Responses()[0].status, REQUEST_SUCCEEDED);
    EXPECT_EQ(second->Responses()[0].body, "held");
    EXPECT_EQ(second->GetHead()->GetRequestId(), firstRequest->GetHeader()->GetRequestId());

    // Once the first one is done, the same request runs again.
    auto third = std::make_shared<RecordingHandler>();
    // Sharing lasts only while the first transfer runs, so afterwards the same request reaches the
    // server again for a second hit.
    m_client.SendRequest(Get("/hold"), third);
    ASSERT_TRUE(third->WaitResponses(1));
    EXPECT_EQ(m_server.Hits("/hold"), 2);
}

// The server's only recorded request is a HEAD. The second request arrives while the first is held
// and is answered from the first one's headers: its callback reads ETag 'v1', and the request
// itself never leaves REQUEST_CREATED.
TEST_F(HttpClientTest, IdenticalHeaderOnlyRequestsShareTheFirstHeaders) {
    m_server.Route("/head", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        m_server.Pause(800);
        r.set("ETag", "v1");
        Reply(r, 200, "body");
    });
    ASSERT_TRUE(m_client.Init());
    HttpHead first = Get("/head");
    auto firstCallback = std::make_shared<ResponseHeaderCallback>(true, 0);
    first.SetResponseHeaderCallback(firstCallback);
    auto handler = std::make_shared<RecordingHandler>();
    m_client.SendRequest(first, handler);
    std::this_thread::sleep_for(200ms);

    std::mutex seenMutex;
    std::string seen;
    HttpHead second = Get("/head");
    second.SetResponseHeaderCallback(std::make_shared<ResponseHeaderCallback>(
        [&](std::shared_ptr<ResponseHeaderCallback>& self) {
            std::string etag;
            self->GetHeader("etag", etag);
            {
                std::lock_guard lock(seenMutex);
                seen = etag;
            }
            self->Confirm(false);
        },
        true, 0));
    auto secondRequest = m_client.SendRequest(second, std::make_shared<RecordingHandler>());
    ASSERT_TRUE(handler->WaitResponses(1));
    EXPECT_EQ(handler->Responses()[0].status, REQUEST_SUCCEEDED);
    EXPECT_EQ(m_server.Hits("/head"), 1);
    EXPECT_EQ(m_server.Requests("/head").at(0).method, "HEAD");
    EXPECT_EQ(secondRequest->GetStatus(), REQUEST_CREATED);  // never ran
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, "v1");
}

TEST_F(HttpClientTest, OldRequestIsTakenOverByANewIdenticalOne) {
    HttpSettings::Values values;
    // The request stamp counts whole seconds: two seconds keep the waiter 0.2 s later young and make
    // the old request surely too old 3.1 s later, wherever the second boundaries fall.
    values.decorateTakeOverSeconds = 2;
    ASSERT_TRUE(HttpSettings::Apply(values));
    ASSERT_TRUE(m_client.Init());
    auto old = std::make_shared<RecordingHandler>();
    auto waiter = std::make_shared<RecordingHandler>();
    auto fresh = std::make_shared<RecordingHandler>();
    // Timeline: old starts at 0 and holds for 4.5 s, and waiter joins it at 0.2 s. Fresh arrives
    // at about 3.1 s, when old is past the two-second limit. Fresh cancels old and runs its own
    // transfer, so the server is hit twice.
    m_client.SendRequest(Get("/hold?long"), old);
    std::this_thread::sleep_for(200ms);
    m_client.SendRequest(Get("/hold?long"), waiter);
    std::this_thread::sleep_for(2900ms);  // the old one is over two seconds old and still running
    m_client.SendRequest(Get("/hold?long"), fresh);

    ASSERT_TRUE(old->WaitResponses(1));
    EXPECT_EQ(old->Responses()[0].status, REQUEST_CANCELED);
    ASSERT_TRUE(fresh->WaitResponses(1));
    EXPECT_EQ(fresh->Responses()[0].status, REQUEST_SUCCEEDED);
    // The waiter was attached to old, so it hears both the cancellation and a success; the checks
    // do not depend on their order.
    ASSERT_TRUE(waiter->WaitResponses(2));
    auto seen = waiter->Responses();
    EXPECT_TRUE(
        std::any_of(seen.begin(), seen.end(), [](const auto& o) { return o.status == REQUEST_CANCELED; }));
    EXPECT_TRUE(
        std::any_of(seen.begin(), seen.end(), [](const auto& o) { return o.status == REQUEST_SUCCEEDED; }));
    EXPECT_EQ(m_server.Hits("/hold"), 2);
}

// With every pool thread held, normal requests queue ahead of low-priority ones in send order. The
// pending serials therefore read normal1, normal2, low.
TEST_F(HttpClientTest, FullPoolQueuesByPriority) {
    ASSERT_TRUE(m_client.Init());
    auto holders = FillPool();
    std::this_thread::sleep_for(300ms);
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
    auto send = [&](const std::string& id, bool low, bool high) {
        HttpHead head = Get("/order?id=" + id);
        head.m_bLowPriority = low;
        head.m_bHighPriority = high;
        handlers.push_back(std::make_shared<RecordingHandler>());
        return m_client.SendRequest(head, handlers.back());
    };
    auto low = send("low", true, false);
    auto normal1 = send("normal1", false, false);
    auto normal2 = send("normal2", false, false);
    EXPECT_EQ(low->GetStatus(), REQUEST_QUEUED);
    EXPECT_EQ(normal1->GetStatus(), REQUEST_QUEUED);
    EXPECT_EQ(m_client.GetPendingSerials(),
              (std::vector<int64_t>{normal1->GetSerial(), normal2->GetSerial(), low->GetSerial()}));

    std::string response;
    HttpHead lowSync = Get("/ok");
    lowSync.m_bLowPriority = true;
    // While the pool is full, a low-priority synchronous request is refused with REQUEST_BUSY
    // instead of queued.
    EXPECT_EQ(m_client.SendRequestAndWait(lowSync, response), REQUEST_BUSY);

    send("high", false, true);  // runs at once on an extra thread
    // The extra thread raises capacity to kMaxThreads + 1 while it runs. Capacity is back to
    // kMaxThreads once all the work has ended.
    EXPECT_EQ(m_client.GetPoolCapacity(), HttpClient::kMaxThreads + 1);
    for (auto& handler : handlers) ASSERT_TRUE(handler->WaitResponses(1));
    for (auto& holder : holders) ASSERT_TRUE(holder->WaitResponses(1));
    auto order = Order();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.front(), "high");  // while every other request was still waiting
    EXPECT_EQ(m_client.GetPoolCapacity(), HttpClient::kMaxThreads);
}

// Uninit must cancel the held transfers without waiting out their 4.5 s pause (checked as under 4
// s). The queued request is dropped without a callback and never reaches /order.
TEST_F(HttpClientTest, UninitCancelsRunningAndDropsQueuedRequests) {
    ASSERT_TRUE(m_client.Init());
    auto holders = FillPool();
    std::this_thread::sleep_for(300ms);
    auto queued = std::make_shared<RecordingHandler>();
    m_client.SendRequest(Get("/order?id=late"), queued);
    auto start = std::chrono::steady_clock::now();
    m_client.Uninit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(queued->Responses().empty());
    EXPECT_TRUE(Order().empty());
    std::string response;
    // After Uninit the client refuses requests as it did before Init.
    EXPECT_EQ(m_client.SendRequestAndWait(Get("/ok"), response), REQUEST_NOT_INITIALIZED);
}

// A response's Date header sets the server timestamp. An unparseable string leaves it unchanged,
// and an ISO time at +01:00 naming the same instant as the header keeps the same value.
TEST_F(HttpClientTest, ServerTimeComesFromTheDateHeader) {
    m_server.Route("/dated", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.set("Date", "Tue, 15 Nov 1994 08:12:31 GMT");
        Reply(r, 200, "ok");
    });
    ASSERT_TRUE(m_client.Init());
    std::string response;
    ASSERT_EQ(m_client.SendRequestAndWait(Get("/dated"), response), REQUEST_SUCCEEDED);
    EXPECT_EQ(HttpClient::GetServerTimestamp(), 784887151);
    HttpClient::AdjustServerTimeStamp("not a date");
    EXPECT_EQ(HttpClient::GetServerTimestamp(), 784887151);
    HttpClient::AdjustServerTimeStamp("1994-11-15T09:12:31+01:00");
    EXPECT_EQ(HttpClient::GetServerTimestamp(), 784887151);
}

// The proxy route is keyed by the full target URL because a proxy receives the absolute URL. It
// answers 502, so the request fails and the real server is never hit.
TEST_F(HttpClientTest, ProxyGetsTheCredentialsAndTheLogNever) {
    RouteTestServer proxy;
    std::string target = m_server.Url("/via");
    proxy.Route(target, [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        Reply(r, 502, "denied");
    });
    // The user name holds ':' and the password holds '@' and a space. The proxy must receive
    // 'Basic' plus the Base64 of user and password joined by ':' as they are. No log line may hold
    // the password, raw or percent-encoded.
    HttpClient::SetProxyServer("127.0.0.1:" + std::to_string(proxy.Port()), "us:er", "p@ss word");
    ASSERT_TRUE(m_client.Init());
    std::string response;
    EXPECT_EQ(m_client.SendRequestAndWait(Get("/via"), response), REQUEST_FAILED);
    // The proxy setting is static, and clearing it here keeps later tests from going through this
    // proxy.
    HttpClient::SetProxyServer("", "", "");
    ASSERT_EQ(proxy.Hits(target), 1);
    EXPECT_EQ(m_server.Hits("/via"), 0);
    std::string expected = "us:er:p@ss word";
    EXPECT_EQ(proxy.Requests(target)[0].headers["proxy-authorization"],
              "Basic " + Base64Encode(reinterpret_cast<const unsigned char*>(expected.data()),
                                      static_cast<unsigned int>(expected.size())));
    ASSERT_FALSE(m_log.Texts().empty());
    for (const std::string& text : m_log.Texts()) {
        EXPECT_EQ(text.find("p@ss"), std::string::npos);
        EXPECT_EQ(text.find("p%40ss"), std::string::npos);
    }
}

// Serials are positive and grow with each creation. The table finds the request while the test
// holds the returned pointer, and returns null once that pointer is gone.
TEST_F(HttpClientTest, SerialTableFindsLiveRequestsOnly) {
    ASSERT_TRUE(m_client.Init());
    int64_t serial = 0;
    {
        auto request = m_client.SendRequest(Get("/ok"), nullptr, PROGRESS_NONE, true);
        serial = request->GetSerial();
        EXPECT_GT(serial, 0);
        EXPECT_EQ(HttpClient::GetRegisterRequest(serial), request);
        EXPECT_GT(HttpClient::CreateRequestSerial(), serial);
    }
    EXPECT_EQ(HttpClient::GetRegisterRequest(serial), nullptr);
}

}  // namespace
