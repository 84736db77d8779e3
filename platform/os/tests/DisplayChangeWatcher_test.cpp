#include "os/DisplayChangeWatcher.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// Xlib's macros would replace googletest's names.
#undef None
#undef Bool
#include <gtest/gtest.h>
// clang-format on
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/DisplayMonitors.h"
#include "testing/WaitUntil.h"
#include "testing/XvfbDisplay.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// An Xvfb of this test (1024x768), its DISPLAY set for this process.
struct ProcessDisplay : testsupport::XvfbDisplay {
    ProcessDisplay() { UseForThisProcess(); }
};

TEST(DisplayMonitors, NoDisplayMeansNoMonitorsAndNoWatcher) {
    unsetenv("DISPLAY");
    EXPECT_TRUE(os::ListMonitorSizes().empty());
    os::DisplayChangeWatcher watcher([] {});
    EXPECT_FALSE(watcher.Watching());
}

TEST(DisplayMonitors, MonitorsAreListedAndAChangeIsReported) {
    ProcessDisplay xvfb;
    if (!xvfb.Ready()) GTEST_SKIP() << "Xvfb is not available";
    const auto before = os::ListMonitorSizes();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].width, 1024);
    EXPECT_EQ(before[0].height, 768);

    std::atomic<int> calls{0};
    os::DisplayChangeWatcher watcher([&] { calls.fetch_add(1); });
    ASSERT_TRUE(watcher.Watching());
    ASSERT_TRUE(xvfb.ChangeResolution(800, 600));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return calls.load() >= 1; }, 10s, 20ms));

    const auto after = os::ListMonitorSizes();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].width, 800);
    EXPECT_EQ(after[0].height, 600);
    watcher.Stop();
    EXPECT_FALSE(watcher.Watching());
}

// The watcher reads on its own connection while four threads list the monitors, each call on a
// connection of its own, and the resolution changes under them.
TEST(DisplayMonitors, RefreshesFromFourThreadsWhileTheResolutionChanges) {
    ProcessDisplay xvfb;
    if (!xvfb.Ready()) GTEST_SKIP() << "Xvfb is not available";
    const std::vector<std::pair<int, int>> modes = {{800, 600}, {640, 480}, {960, 720}, {720, 400}};
    std::atomic<int> changes{0};
    std::atomic<int> badListings{0};
    const auto check = [&] {
        const auto sizes = os::ListMonitorSizes();
        bool known = sizes.size() == 1;
        if (known) {
            const std::pair size{sizes[0].width, sizes[0].height};
            known =
                size == std::pair{1024, 768} || std::find(modes.begin(), modes.end(), size) != modes.end();
        }
        if (!known) badListings.fetch_add(1);
    };
    os::DisplayChangeWatcher watcher([&] {
        changes.fetch_add(1);
        check();
    });
    ASSERT_TRUE(watcher.Watching());

    // Opened before the readers start: Xlib and XCB both read the authority file through libXau,
    // which is not thread-safe.
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    ASSERT_TRUE(display);
    std::atomic<bool> done{false};
    std::atomic<int> listings{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                check();
                listings.fetch_add(1);
            }
        });
    }
    // Each mode once, none the server already has: adding a mode an output has is an X error.
    for (const auto& [width, height] : modes) {
        EXPECT_TRUE(testsupport::XvfbDisplay::ChangeResolution(display.get(), width, height));
    }
    testsupport::WaitUntil([&] { return changes.load() >= 1; }, 10s, 20ms);
    done = true;
    for (auto& reader : readers) reader.join();
    watcher.Stop();

    EXPECT_GE(changes.load(), 1);
    EXPECT_GT(listings.load(), 4);
    EXPECT_EQ(badListings.load(), 0);
    const auto last = os::ListMonitorSizes();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].width, 720);
    EXPECT_EQ(last[0].height, 400);
}

}  // namespace
