#include "HttpConnectionManager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "HttpConnection.h"
#include "HttpHead.h"

namespace {

// GetConnection takes a shared head and writes the derived key into its m_host, so the test needs
// a heap head with only the URL set.
std::shared_ptr<HttpHead> Head(const std::string& url) {
    auto head = std::make_shared<HttpHead>();
    head->m_url = url;
    return head;
}

TEST(HttpConnectionManagerTest, HandlesAreParkedByHostAndReusedOnlyWhenAllowed) {
    HttpConnectionManager manager;
    ASSERT_TRUE(manager.Init());
    // Both a null head and a URL with no scheme or host yield no connection at all.
    EXPECT_EQ(manager.GetConnection(nullptr, true), nullptr);
    EXPECT_EQ(manager.GetConnection(Head("/no/host"), true), nullptr);

    auto head = Head("https://Api.Example.com:8443/v1?x=1");
    auto first = manager.GetConnection(head, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(head->m_host, "https://api.example.com:8443");
    EXPECT_EQ(first->GetKey(), head->m_host);
    manager.ReleaseConnection(first);
    EXPECT_EQ(manager.IdleCount(), 1u);

    // A different host misses the pool. A true second argument bypasses it even for the same key.
    // Only the false call with the matching key takes the parked handle, which leaves the pool
    // empty.
    EXPECT_NE(manager.GetConnection(Head("https://other.example.com/"), false), first);
    EXPECT_NE(manager.GetConnection(Head("https://api.example.com:8443/x"), true), first);  // fresh asked
    EXPECT_EQ(manager.GetConnection(Head("https://api.example.com:8443/y"), false), first);
    EXPECT_EQ(manager.IdleCount(), 0u);

    // Once a handle is marked non-reusable, releasing it discards it instead of parking it.
    first->SetReusable(false);
    manager.ReleaseConnection(first);
    EXPECT_EQ(manager.IdleCount(), 0u);
    manager.Uninit();
}

TEST(HttpConnectionManagerTest, ParkedHandlesAreSweptAfterFifteenIdleSeconds) {
    // Clock values are plain seconds held in an atomic and read through the lambda, so the test
    // moves time without sleeping.
    std::atomic<int64_t> now{1'000'000};
    HttpConnectionManager manager([&now] { return now.load(); });
    ASSERT_TRUE(manager.Init());
    manager.ReleaseConnection(manager.GetConnection(Head("http://a.example/"), true));
    now += HttpConnectionManager::kIdleSeconds;
    manager.RemoveIdleConnections();
    EXPECT_EQ(manager.IdleCount(), 1u);  // exactly 15 s idle stays
    // After two more seconds the first handle has been idle 17 s, which is past the limit. The one
    // parked now has been idle 0 s, so the next sweep drops only the first.
    now += 2;
    manager.ReleaseConnection(manager.GetConnection(Head("http://b.example/"), true));
    manager.RemoveIdleConnections();
    EXPECT_EQ(manager.IdleCount(), 1u);  // only the old one went
    // The second handle has now been idle exactly kIdleSeconds, which still survives, so a
    // non-fresh request for its host gets it back.
    now += HttpConnectionManager::kIdleSeconds;
    manager.RemoveIdleConnections();
    EXPECT_EQ(manager.IdleCount(), 1u);
    EXPECT_NE(manager.GetConnection(Head("http://b.example/"), false), nullptr);
    EXPECT_EQ(manager.IdleCount(), 0u);
    manager.Uninit();
}

}  // namespace
