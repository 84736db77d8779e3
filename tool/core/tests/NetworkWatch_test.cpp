#include "NetworkWatch.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(NetworkWatchTest, OnlyAddressesOfThisMachineAreLoopback) {
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:8080/k", true},
        {"http://127.1.2.3", true},
        {"https://LOCALHOST/", true},
        {"http://user:pw@localhost:81", true},
        {"http://[::1]:8080/", true},
        {"https://skein-storage.kestrel.net", false},
        {"http://127.0.0.1.example.net/", false},
        {"http://localhost.example.net/", false},
        {"http://10.0.0.1:8080/", false},
        {"http://127.0.0.1@evil.example/", false},
        {"127.0.0.1:8080", false},  // not an address at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkWatch::IsLoopbackUrl(c.url), c.loopback) << c.url;
    }
}

// The interfaces are listed at most once per interval, and the answer holds until the next listing.
TEST(NetworkWatchTest, TheCheckIsAskedOncePerIntervalAndNeverForLoopback) {
    int calls = 0;
    bool online = true;
    const auto check = [&] {
        ++calls;
        return online;
    };
    const auto start = std::chrono::steady_clock::now();
    NetworkWatch remote("https://skein-storage.kestrel.net", check);
    EXPECT_TRUE(remote.IsOnline(start));
    online = false;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(remote.IsOnline(start + std::chrono::milliseconds(i)));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(remote.IsOnline(start + NetworkWatch::kInterval));
    EXPECT_EQ(calls, 2);

    // A machine whose only interface is loopback is offline by the check, not for a local server.
    calls = 0;
    NetworkWatch local("http://127.0.0.1:8080", check);
    EXPECT_TRUE(local.IsOnline(start));
    EXPECT_TRUE(local.IsOnline(start + 1h));
    EXPECT_EQ(calls, 0);
}

}  // namespace
