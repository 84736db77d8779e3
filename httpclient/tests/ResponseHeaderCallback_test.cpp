/*
 * Checks header callbacks. The file-name tests derive a download's proposed name from its headers
 * and address. Other tests cover renaming of the target by the confirm function, release of a
 * worker waiting for a decision on cancel or uninit, attached callbacks served from another
 * request's headers, and the decorate lists of response handlers. The name tests attach canned
 * headers to a request instead of fetching. The others run against a route server and wait on
 * promises with 20 s limits, so a hang fails instead of blocking.
 */
#include "ResponseHeaderCallback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "HttpClient.h"
#include "HttpHead.h"
#include "RecordingHandler.h"
#include "RequestThread.h"
#include "ResponseHeaderFileNameCallback.h"
#include "TestServers.h"

namespace {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

class HeaderCallbackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_client.Init()); }
    void TearDown() override { m_client.Uninit(); }

    // A request that has received the given response headers.
    std::shared_ptr<RequestThread> Answered(const std::map<std::string, std::string>& headers) {
        // The head carries no URL; the tests read only the headers added to the returned request.
        auto request = m_client.SendRequest(HttpHead(), nullptr, PROGRESS_NONE, true);
        for (const auto& [name, value] : headers) request->AddHeader(name, value);
        return request;
    }
    static std::shared_ptr<ResponseHeaderFileNameCallback> NameCallback(const std::string& url) {
        // The confirm function accepts at once, so WaitForConfirm returns with the proposed name
        // in place.
        return std::make_shared<ResponseHeaderFileNameCallback>(
            [](std::shared_ptr<ResponseHeaderCallback>& self) { self->Confirm(false); }, url, L"default.bin",
            0, false);
    }

    HttpClient m_client{nullptr, nullptr};
};

TEST_F(HeaderCallbackTest, FileNameProposals) {
    const std::string longName(70, 'n');
    struct Case {
        std::string url;
        std::map<std::string, std::string> headers;
        std::wstring name;
        bool isDefault;
    };
    // The header rows, in order: a quoted filename is used as is; filename* in UTF-8 is
    // percent-decoded with its language tag dropped; another charset gives an empty name; a path
    // in the name is cut to its last part; inline gives none; a decoded NUL or line feed refuses
    // the name. Without a header, the last path segment is used without its query. application/pdf
    // adds .pdf only when there is no extension. A 70-character segment falls back to the default,
    // and an empty URL gets the default plus the type's extension.
    const Case cases[] = {
        {"http://h/get?id=1",
         {{"content-disposition", "attachment; filename=\"report 1.pdf\""}},
         L"report 1.pdf",
         false},
        {"http://h/get",
         {{"content-disposition", "attachment; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt"}},
         L"\u65e5\u672c.txt",
         false},
        {"http://h/get",
         {{"content-disposition", "attachment; filename*=utf-8'en'na%20me.zip"}},
         L"na me.zip",
         false},
        {"http://h/get", {{"content-disposition", "attachment; filename*=iso-8859-1'en'x.zip"}}, L"", false},
        {"http://h/get",
         {{"content-disposition", "attachment; filename=\"../../etc/cron.d/x\""}},
         L"x",
         false},
        {"http://h/get", {{"content-disposition", "inline"}}, L"", false},
        // A decoded NUL or control character would cut or bend the path: the name is refused.
        {"http://h/get", {{"content-disposition", "attachment; filename=\"setup.exe%00.txt\""}}, L"", false},
        {"http://h/get", {{"content-disposition", "attachment; filename*=UTF-8''a%0Ab.txt"}}, L"", false},
        {"http://h/dir/setup.exe?x=1", {}, L"setup.exe", false},
        {"http://h/dir/guide", {{"content-type", "application/pdf"}}, L"guide.pdf", false},
        {"http://h/dir/GUIDE.PDF", {{"content-type", "application/pdf"}}, L"GUIDE.PDF", false},
        {"http://h/dir/" + longName, {}, L"default.bin", true},
        {"", {{"content-type", "image/png"}}, L"default.bin.png", true},
    };
    for (const Case& c : cases) {
        auto callback = NameCallback(c.url);
        auto request = Answered(c.headers);
        callback->SetRequest(request);
        callback->WaitForConfirm();
        EXPECT_EQ(callback->GetDownloadFileName(), c.name) << c.url;
        // Refused or missing names leave the name empty without marking it as the default; only
        // the fallbacks in the last two rows do.
        EXPECT_EQ(callback->IsDefaultFileName(), c.isDefault) << c.url;
    }
}

TEST_F(HeaderCallbackTest, DownloadIsStoredUnderTheNameTheConfirmFunctionPicks) {
    RouteTestServer server;
    server.Route("/get", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.set("Content-Disposition", "attachment; filename=\"notes.txt\"");
        r.setContentType("text/plain");
        r.setContentLength(5);
        r.send() << "hello";
    });
    testsupport::TempFolder dir;
    std::wstring proposed;
    auto callback = std::make_shared<ResponseHeaderFileNameCallback>(
        [&](std::shared_ptr<ResponseHeaderCallback>& self) {
            // The confirm function gets the base type and casts back to reach the file name; the
            // proposed name is kept for the check below.
            auto named = std::static_pointer_cast<ResponseHeaderFileNameCallback>(self);
            proposed = named->GetDownloadFileName();
            const std::wstring folder = dir.WPath();
            // The test never makes the sub folder, so reading the file below shows that the
            // download created it and used this full path.
            named->SetDownloadFileName(folder + L"/sub/" + proposed);
            self->Confirm(false);
        },
        server.Url("/get"), L"default.bin", 0, false);
    HttpHead head;
    head.m_url = server.Url("/get");
    head.SetResponseHeaderCallback(callback);
    std::string response;
    EXPECT_EQ(m_client.SendRequestAndWait(head, response), REQUEST_SUCCEEDED);
    EXPECT_EQ(proposed, L"notes.txt");
    EXPECT_EQ(ReadFile((dir / "sub/notes.txt").string()), "hello");
}

TEST_F(HeaderCallbackTest, UninitEndsAWorkerWaitingForAConfirmation) {
    RouteTestServer server;
    server.Route("/get", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.setContentLength(5);
        r.send() << "hello";
    });
    std::promise<void> asked;
    HttpHead head;
    head.m_url = server.Url("/get");
    // A decision that never comes.
    head.SetResponseHeaderCallback(std::make_shared<ResponseHeaderCallback>(
        [&asked](std::shared_ptr<ResponseHeaderCallback>&) { asked.set_value(); }, false, 0));
    auto handler = std::make_shared<RecordingHandler>();
    auto request = m_client.SendRequest(head, handler, PROGRESS_NONE, false);
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Uninit runs on another thread, so a hang shows as a failed 20 s wait instead of a blocked
    // test.
    auto uninit = std::async(std::launch::async, [this] { m_client.Uninit(); });
    ASSERT_EQ(uninit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(request->GetStatus(), REQUEST_CANCELED);
}

TEST_F(HeaderCallbackTest, CancelDecisionEndsTheRequestCancelled) {
    RouteTestServer server;
    server.Route("/get", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.setContentLength(5);
        r.send() << "hello";
    });
    HttpHead head;
    head.m_url = server.Url("/get");
    head.SetResponseHeaderCallback(std::make_shared<ResponseHeaderCallback>(
        [](std::shared_ptr<ResponseHeaderCallback>& self) {
            std::string length;
            // The server set a length of 5, which the callback can read while it decides.
            EXPECT_TRUE(self->GetHeader("Content-Length", length));
            EXPECT_EQ(length, "5");
            // true cancels, so SendRequestAndWait returns REQUEST_CANCELED although the server
            // answered.
            self->Confirm(true);
        },
        false, 0));
    std::string response;
    EXPECT_EQ(m_client.SendRequestAndWait(head, response), REQUEST_CANCELED);
}

TEST_F(HeaderCallbackTest, AttachedCallbacksAreServedOnceFromTheFirstHeaders) {
    auto first = std::make_shared<ResponseHeaderCallback>(true, 0);
    std::string seen;
    auto attached = std::make_shared<ResponseHeaderCallback>(
        [&seen](std::shared_ptr<ResponseHeaderCallback>& self) {
            // The header was added as ETag, so this lookup shows that names are matched without
            // regard to case.
            self->GetHeader("etag", seen);
            self->Confirm(false);
        },
        true, 0);
    EXPECT_TRUE(first->AddDecorateCB(attached));
    auto request = Answered({{"ETag", "\"v1\""}});
    first->SetRequest(request);
    // The attached callback's function runs within this call, since seen is already set when the
    // call returns.
    first->NotifyDecorateCB();
    EXPECT_EQ(seen, "\"v1\"");
    EXPECT_TRUE(first->HasNotifyDecorateCB());
    // Once notified, the first callback refuses any further attachment.
    EXPECT_FALSE(first->AddDecorateCB(std::make_shared<ResponseHeaderCallback>(true, 0)));
}

// A header-only request identical to a running one attaches its callback to it, and the running request's
// worker asks the attached callback for its decision. A decision that never comes must not hold that
// worker once either request is cancelled.
TEST_F(HeaderCallbackTest, CancelReleasesAWorkerWaitingInAnAttachedCallback) {
    const struct {
        const char* name;
        bool cancelLeader;  // else the attached request is cancelled
        RequestStatus leaderStatus;
    } cases[] = {
        {"the attached request is cancelled", false, REQUEST_SUCCEEDED},
        {"the request serving the headers is cancelled", true, REQUEST_CANCELED},
    };
    // Each case gets a fresh server and fresh promises; SCOPED_TRACE names the case in any
    // failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouteTestServer server;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // The server holds the headers until the second request has attached itself.
        server.Route("/held", [released](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
            released.wait_for(std::chrono::seconds(20));
            r.setContentLength(5);
            r.send() << "hello";
        });
        HttpHead head;
        head.m_url = server.Url("/held");
        head.SetResponseHeaderCallback(std::make_shared<ResponseHeaderCallback>(true, 0));
        auto leader = m_client.SendRequest(head, std::make_shared<RecordingHandler>(), PROGRESS_NONE, false);
        // Waits up to 20 s for the leader's request to reach the server, so the second request
        // finds a running one to attach to.
        for (int i = 0; i < 2000 && server.Hits("/held") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(server.Hits("/held"), 1);

        std::promise<void> asked;
        auto attachedCallback = std::make_shared<ResponseHeaderCallback>(
            [&asked](std::shared_ptr<ResponseHeaderCallback>&) { asked.set_value(); }, true, 0);
        // Reusing the same head makes the second request identical to the leader, so it attaches
        // its new callback instead of going out.
        head.SetResponseHeaderCallback(attachedCallback);
        auto attached =
            m_client.SendRequest(head, std::make_shared<RecordingHandler>(), PROGRESS_NONE, false);
        release.set_value();
        // After release, the leader's worker gets the headers and asks the attached callback,
        // whose function only signals.
        ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

        (c.cancelLeader ? leader : attached)->Cancel();
        RequestStatus status = leader->GetStatus();
        // Polls up to 10 s for the leader to leave the created and running states.
        for (int i = 0; i < 1000 && (status == REQUEST_RUNNING || status == REQUEST_CREATED); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            status = leader->GetStatus();
        }
        // Cancelling the attached request lets the leader finish normally; cancelling the leader
        // ends it cancelled. In both cases the attached callback is marked cancelled.
        EXPECT_EQ(status, c.leaderStatus);
        EXPECT_EQ(server.Hits("/held"), 1);  // the attached request never went out on its own
        EXPECT_TRUE(attachedCallback->IsCancel());
        attachedCallback->Confirm(true);  // so that a worker still held cannot outlive the test
    }
}

TEST(DecorateHandlerTest, LateHandlerIsAnsweredAtOnceAndMergedListsKeepBothOwners) {
    auto serving = std::make_shared<RecordingHandler>();
    auto waiting = std::make_shared<RecordingHandler>();
    // Attaching gives the waiting handler the head at once, but no response yet.
    serving->AddDecorateHandler(waiting, std::make_shared<HttpHead>());
    EXPECT_TRUE(waiting->GetHead() != nullptr);
    EXPECT_TRUE(waiting->Responses().empty());

    auto successor = std::make_shared<RecordingHandler>();
    std::shared_ptr<IResponseHandler> servingBase = serving;
    // Merging passes serving's list to the successor; serving's own list still holds the one
    // handler, so both owners keep it.
    successor->MergeDecorateList(servingBase);
    std::list<std::shared_ptr<IResponseHandler>> list;
    serving->GetDecorateList(list);
    EXPECT_EQ(list.size(), 1u);

    serving->OnResponse(REQUEST_CANCELED, "gone");
    successor->OnResponse(REQUEST_SUCCEEDED, "body");
    // Each owner passes its own result on, in the order they answered: first serving's cancel,
    // then the successor's body.
    ASSERT_EQ(waiting->Responses().size(), 2u);
    EXPECT_EQ(waiting->Responses()[0].status, REQUEST_CANCELED);
    EXPECT_EQ(waiting->Responses()[1].body, "body");
    EXPECT_FALSE(serving->CanDecorate());

    auto late = std::make_shared<RecordingHandler>();
    // Serving has already answered, so a handler attached now gets its stored result, CANCELED
    // with "gone", right away.
    serving->AddDecorateHandler(late, nullptr);
    ASSERT_EQ(late->Responses().size(), 1u);
    EXPECT_EQ(late->Responses()[0].status, REQUEST_CANCELED);
    EXPECT_EQ(late->Responses()[0].body, "gone");
}

}  // namespace
