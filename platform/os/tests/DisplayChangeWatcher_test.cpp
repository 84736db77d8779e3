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

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child program of this test, killed and reaped at the end.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    bool Running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
};

// An Xvfb of this test on a free display number (1024x768), its DISPLAY set for this process.
class XvfbDisplay {
public:
    XvfbDisplay() {
        if (!fs::exists("/usr/bin/Xvfb")) return;
        for (int number = 200 + getpid() % 500, tries = 0; tries < 20; ++number, ++tries) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            std::string name(":");
            name += std::to_string(number);
            if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
            m_server = std::make_unique<Child>(std::vector<std::string>{
                "/usr/bin/Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
            for (int k = 0; k < 250 && m_server->Running() && !fs::exists(socket); ++k)
                std::this_thread::sleep_for(20ms);
            if (m_server->Running() && fs::exists(socket)) {
                m_name = name;
                setenv("DISPLAY", m_name.c_str(), 1);
                return;
            }
        }
    }
    ~XvfbDisplay() { unsetenv("DISPLAY"); }
    bool Ready() const { return !m_name.empty(); }

private:
    std::unique_ptr<Child> m_server;
    std::string m_name;
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Switches the display's only output to a new mode, as a user changing the resolution would.
void ChangeResolution(Display* display, int width, int height) {
    const Window root = DefaultRootWindow(display);
    std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
        XRRGetScreenResources(display, root), &XRRFreeScreenResources);
    ASSERT_TRUE(resources && resources->ncrtc > 0 && resources->noutput > 0);
    std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
    XRRModeInfo info{};
    info.width = width;
    info.height = height;
    info.dotClock = static_cast<unsigned long>(width) * height * 60;
    info.hTotal = width;
    info.vTotal = height;
    info.name = name.data();
    info.nameLength = static_cast<unsigned int>(name.size());
    const RRMode mode = XRRCreateMode(display, root, &info);
    XRRAddOutputMode(display, resources->outputs[0], mode);
    ASSERT_EQ(XRRSetCrtcConfig(display, resources.get(), resources->crtcs[0], CurrentTime, 0, 0, mode,
                               RR_Rotate_0, resources->outputs, 1),
              0);
    XSync(display, False);
}

void ChangeResolution(int width, int height) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    ASSERT_TRUE(display);
    ChangeResolution(display.get(), width, height);
}

TEST(DisplayMonitors, NoDisplayMeansNoMonitorsAndNoWatcher) {
    unsetenv("DISPLAY");
    EXPECT_TRUE(os::ListMonitorSizes().empty());
    os::DisplayChangeWatcher watcher([] {});
    EXPECT_FALSE(watcher.Watching());
}

TEST(DisplayMonitors, MonitorsAreListedAndAChangeIsReported) {
    XvfbDisplay xvfb;
    if (!xvfb.Ready()) GTEST_SKIP() << "Xvfb is not available";
    const auto before = os::ListMonitorSizes();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].width, 1024);
    EXPECT_EQ(before[0].height, 768);

    std::atomic<int> calls{0};
    os::DisplayChangeWatcher watcher([&] { calls.fetch_add(1); });
    ASSERT_TRUE(watcher.Watching());
    ChangeResolution(800, 600);
    for (int k = 0; k < 500 && calls.load() == 0; ++k) std::this_thread::sleep_for(20ms);
    EXPECT_GE(calls.load(), 1);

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
    XvfbDisplay xvfb;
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
    for (const auto& [width, height] : modes) ChangeResolution(display.get(), width, height);
    for (int k = 0; k < 500 && changes.load() == 0; ++k) std::this_thread::sleep_for(20ms);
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
