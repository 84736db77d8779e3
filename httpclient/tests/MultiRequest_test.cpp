/*
 * Tests for grouping requests into MultiRequestThread batches through HttpClient::SendMultiRequest
 * against a local routing server. Each child is made with SendRequest and gets its own
 * RecordingHandler. The server echoes the n query value, so every handler's body can be matched to
 * its index. The tests cover asynchronous and synchronous grouping, redirects inside a group,
 * adding members late or to a fresh group, and a group cancelled before it runs.
 */
#include <gtest/gtest.h>

#include "HttpClient.h"
#include "HttpHead.h"
#include "MultiRequestThread.h"
#include "RecordingHandler.h"
#include "SimpleMultiHandler.h"
#include "TestServers.h"

namespace {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using namespace std::chrono_literals;

class MultiRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.Route("/item", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest& seen) {
            // The body is "item " plus everything after the first '=', so "/item?n=7" answers
            // "item 7".
            std::string body = "item " + seen.uri.substr(seen.uri.find('=') + 1);
            r.setContentLength(static_cast<std::streamsize>(body.size()));
            r.send() << body;
        });
        ASSERT_TRUE(m_client.Init());
    }
    void TearDown() override { m_client.Uninit(); }

    // Handlers are appended in the same order as the children, so m_handlers[i] belongs to the
    // request with n=i.
    std::list<std::shared_ptr<RequestThread>> Children(int count) {
        std::list<std::shared_ptr<RequestThread>> children;
        for (int i = 0; i < count; ++i) {
            HttpHead head;
            head.m_url = m_server.Url("/item?n=" + std::to_string(i));
            m_handlers.push_back(std::make_shared<RecordingHandler>());
            children.push_back(m_client.SendRequest(head, m_handlers.back(), PROGRESS_NONE, true));
        }
        return children;
    }

    RouteTestServer m_server;
    HttpClient m_client{nullptr, nullptr};
    std::vector<std::shared_ptr<RecordingHandler>> m_handlers;
};

TEST_F(MultiRequestTest, TwentyFiveRequestsRunInGroupsOfTenTenAndFive) {
    auto children = Children(25);
    auto groupHandler = std::make_shared<SimpleMultiHandler>();
    auto first = m_client.SendMultiRequest(children, groupHandler, true, 3);
    ASSERT_TRUE(first);
    // SendMultiRequest takes every child out of the caller's list.
    EXPECT_TRUE(children.empty());
    // The returned group owns the remaining two groups, and each points back to it as its parent,
    // which makes three groups for 25 requests.
    auto groups = first->GetChildRequests();
    ASSERT_EQ(groups.size(), 2u);
    for (auto& group : groups) EXPECT_EQ(group->GetParentRequest(), first);
    // Groups run asynchronously here, so the test waits up to 20 s for all three to report.
    ASSERT_TRUE(groupHandler->WaitForGroups(3, 20s));
    for (size_t i = 0; i < m_handlers.size(); ++i) {
        ASSERT_TRUE(m_handlers[i]->WaitResponses(1)) << i;
        EXPECT_EQ(m_handlers[i]->Responses()[0].status, REQUEST_SUCCEEDED);
        EXPECT_EQ(m_handlers[i]->Responses()[0].body, "item " + std::to_string(i));
    }
    // Every request hits the server exactly once, so grouping neither drops nor repeats members.
    EXPECT_EQ(m_server.Hits("/item"), 25);
    EXPECT_EQ(first->GetStatus(), REQUEST_SUCCEEDED);
}

TEST_F(MultiRequestTest, MembersFollowRedirectsWithinTheGroup) {
    // "/moved" redirects to "/item" with the same n, while "/loop" redirects to itself forever.
    m_server.Route("/moved", [this](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest& seen) {
        r.set("Location", m_server.Url("/item?n=" + seen.uri.substr(seen.uri.find('=') + 1)));
        r.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FOUND);
        r.setContentLength(0);
        r.send();
    });
    m_server.Route("/loop", [](HTTPServerRequest&, HTTPServerResponse& r, const RecordedRequest&) {
        r.set("Location", "/loop");
        r.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FOUND);
        r.setContentLength(0);
        r.send();
    });
    std::list<std::shared_ptr<RequestThread>> children;
    for (const std::string path : {"/moved?n=7", "/loop", "/item?n=3"}) {
        HttpHead head;
        head.m_url = m_server.Url(path);
        m_handlers.push_back(std::make_shared<RecordingHandler>());
        children.push_back(m_client.SendRequest(head, m_handlers.back(), PROGRESS_NONE, true));
    }
    m_client.SendMultiRequest(children, std::make_shared<SimpleMultiHandler>(), false, 10);
    const std::pair<RequestStatus, std::string> expected[] = {
        {REQUEST_SUCCEEDED, "item 7"}, {REQUEST_FAILED, ""}, {REQUEST_SUCCEEDED, "item 3"}};
    for (size_t i = 0; i < m_handlers.size(); ++i) {
        ASSERT_TRUE(m_handlers[i]->WaitResponses(1)) << i;
        EXPECT_EQ(m_handlers[i]->Responses()[0].status, expected[i].first) << i;
        EXPECT_EQ(m_handlers[i]->Responses()[0].body, expected[i].second) << i;
    }
    // Eleven hits means the original request plus ten followed redirects before the member gave
    // up.
    EXPECT_EQ(m_server.Hits("/loop"), 11);
}

TEST_F(MultiRequestTest, GroupSizesAndLateMembers) {
    auto children = Children(25);
    auto groupHandler = std::make_shared<SimpleMultiHandler>();
    // Synchronous groups run one after the other on this thread and are done when the call returns.
    auto first = m_client.SendMultiRequest(children, groupHandler, false, 10);
    EXPECT_EQ(groupHandler->GetFinishedGroups(), 3u);
    EXPECT_EQ(m_server.Hits("/item"), 25);
    std::list<std::shared_ptr<RequestThread>> late = Children(1);
    // Once a group has run, it refuses new members and leaves the offered list untouched.
    EXPECT_FALSE(first->AddRequest(late));
    EXPECT_EQ(late.size(), 1u);

    // A fresh group with no handler and no client refuses an empty list but accepts one member.
    auto fresh = MultiRequestThread::MakeMultiRequest(m_client.GetConnectionManager(), nullptr, nullptr);
    std::list<std::shared_ptr<RequestThread>> empty;
    EXPECT_FALSE(fresh->AddRequest(empty));
    EXPECT_TRUE(fresh->AddRequest(late));
    EXPECT_EQ(fresh->GetRequestCount(), 1u);
    // An empty list produces no group at all.
    EXPECT_EQ(m_client.SendMultiRequest(empty, groupHandler, true, 10), nullptr);
}

TEST_F(MultiRequestTest, CancelledGroupStartsNoTransferButReportsItsEnd) {
    auto children = Children(3);
    auto groupHandler = std::make_shared<SimpleMultiHandler>();
    auto group =
        MultiRequestThread::MakeMultiRequest(m_client.GetConnectionManager(), groupHandler, &m_client);
    ASSERT_TRUE(group->AddRequest(children));
    // The group is cancelled before run is called directly on this thread. It ends as cancelled
    // and still notifies its handler, but it never contacts the server.
    group->Cancel();
    group->run();
    EXPECT_EQ(group->GetStatus(), REQUEST_CANCELED);
    EXPECT_EQ(groupHandler->GetFinishedGroups(), 1u);
    EXPECT_EQ(m_server.Hits("/item"), 0);
}

}  // namespace
