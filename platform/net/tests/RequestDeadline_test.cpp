#include "net/RequestDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A transfer sized by what it moves: each floor's worth of bytes buys one more second.
TEST(RequestDeadline, FloorRateExtendsTheDeadlineByWhatMoved) {
    const net::RequestDeadline fixed(2s, 0);
    EXPECT_EQ(fixed.Allowed(0), 2s);
    EXPECT_EQ(fixed.Allowed(int64_t{1} << 40), 2s);
    const net::RequestDeadline floored(2s, 1000);
    EXPECT_EQ(floored.Allowed(0), 2s);
    EXPECT_EQ(floored.Allowed(5000), 7s);
    EXPECT_EQ(floored.Allowed(999), 2999ms);
}

TEST(RequestDeadline, PassesOnceTheTimeIsSpentAndNeverGivesLibcurlZero) {
    net::RequestDeadline spent(0ms, 0);
    spent.Start();
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(spent.Passed(0));
    // 0 would mean "no time-out" to libcurl.
    EXPECT_EQ(spent.RemainingMs(0), 1);

    net::RequestDeadline roomy(1h, 1000);
    roomy.Start();
    EXPECT_FALSE(roomy.Passed(0));
    EXPECT_GT(roomy.RemainingMs(10000), 3600 * 1000);
}

}  // namespace
