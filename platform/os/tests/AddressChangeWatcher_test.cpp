/*
 * Checks that an os::AddressChangeWatcher created inside a private network namespace calls its
 * callback when an address there is added or removed, and makes no further calls after Stop. The
 * test is skipped when the namespace cannot be set up.
 */
#include "os/AddressChangeWatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testing/PrivateNetns.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// Polls every 20ms for up to 10s. It returns false on timeout, which the callers report through
// EXPECT, so the test goes on.
bool WaitFor(const std::atomic<int>& counter, int atLeast) {
    return testsupport::WaitUntil([&] { return counter.load() >= atLeast; }, 10s, 20ms);
}

TEST(AddressChangeWatcher, AddressChangesInItsNamespaceAreReportedUntilStopped) {
    testsupport::PrivateNetns netns("addr");
    if (!netns.Ready()) GTEST_SKIP() << "needs root and network namespaces (ip netns add refused)";
    ASSERT_TRUE(netns.AddInterface());

    std::atomic<int> calls{0};
    std::unique_ptr<os::AddressChangeWatcher> watcher;
    // The watcher is built inside the namespace, so it watches that namespace's addresses rather
    // than the host's.
    netns.RunInside(
        [&] { watcher = std::make_unique<os::AddressChangeWatcher>([&] { calls.fetch_add(1); }); });
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->Watching());

    ASSERT_TRUE(netns.Exec("addr add 10.77.0.1/24 dev d0"));
    EXPECT_TRUE(WaitFor(calls, 1));
    // Read after the wait because the add may raise more than one call; the delete then needs at
    // least one more than this.
    const int afterAdd = calls.load();
    ASSERT_TRUE(netns.Exec("addr del 10.77.0.1/24 dev d0"));
    EXPECT_TRUE(WaitFor(calls, afterAdd + 1));

    watcher->Stop();
    EXPECT_FALSE(watcher->Watching());
    const int afterStop = calls.load();
    ASSERT_TRUE(netns.Exec("addr add 10.77.0.2/24 dev d0"));
    // No call is expected here, so a fixed pause is the only window for a late call to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), afterStop);
}

}  // namespace
