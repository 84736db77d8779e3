/*
 * Runs a private Xvfb server as a child process, points DISPLAY at it, and lets tests freeze it
 * with signals or change its resolution through RandR. The constructor tries display numbers until
 * a server comes up, and each failed attempt is killed and reaped before the next one. Ready()
 * depends on m_name, which is set only after a start succeeds.
 */
#include "XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace statistics_test {
namespace {

namespace fs = std::filesystem;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// waitpid with WNOHANG returns 0 while the child still runs; any other result means it exited and
// was reaped, or the pid is not a child.
bool Running(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

XvfbDisplay::XvfbDisplay() {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    // Tries up to 20 consecutive numbers from a pid-based start, e.g. pid 1234 gives 934 through
    // 953.
    for (int number = 700 + getpid() % 500, tries = 0; tries < 20; ++number, ++tries) {
        const std::string name = ":" + std::to_string(number);
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        // An existing socket or lock file means another server may own that number.
        if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
        std::vector<std::string> argv = {"/usr/bin/Xvfb", name,        "-screen", "0",
                                         "1024x768x24",   "-nolisten", "tcp",     "-noreset"};
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            execv(args[0], args.data());
            // Reached only if execv fails; _exit skips the test's atexit handlers in the forked
            // copy.
            _exit(127);
        }
        // Waits up to 250 × 20 ms = 5 s for the socket, stopping early if the server dies.
        for (int k = 0; k < 250 && Running(m_pid) && !fs::exists(socket); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (Running(m_pid) && fs::exists(socket)) {
            m_name = name;
            setenv("DISPLAY", m_name.c_str(), 1);
            return;
        }
        StopServer();
    }
}

XvfbDisplay::~XvfbDisplay() {
    // DISPLAY is removed only if this object set it.
    if (Ready()) unsetenv("DISPLAY");
    StopServer();
}

void XvfbDisplay::StopServer() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    // Reaping after SIGKILL leaves no zombie, and m_pid = -1 makes repeated calls do nothing.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// A stopped server keeps its socket, so clients connect but get no replies until Resume.
bool XvfbDisplay::Pause() const { return m_pid > 0 && kill(m_pid, SIGSTOP) == 0; }

bool XvfbDisplay::Resume() const { return m_pid > 0 && kill(m_pid, SIGCONT) == 0; }

bool XvfbDisplay::ChangeResolution(int width, int height) const {
    // Each call opens its own connection, which DisplayCloser closes on every return path.
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(m_name.c_str()));
    if (!display) return false;
    const Window root = DefaultRootWindow(display.get());
    std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
        XRRGetScreenResources(display.get(), root), &XRRFreeScreenResources);
    if (!resources || resources->ncrtc == 0 || resources->noutput == 0) return false;
    std::string modeName = std::to_string(width) + "x" + std::to_string(height) + "-test";
    XRRModeInfo info{};
    info.width = static_cast<unsigned int>(width);
    info.height = static_cast<unsigned int>(height);
    // With hTotal and vTotal equal to the size, this clock gives 60 Hz, e.g. 800x600 → 28,800,000.
    info.dotClock = static_cast<unsigned long>(width) * static_cast<unsigned long>(height) * 60;
    info.hTotal = static_cast<unsigned int>(width);
    info.vTotal = static_cast<unsigned int>(height);
    info.name = modeName.data();
    info.nameLength = static_cast<unsigned int>(modeName.size());
    const RRMode mode = XRRCreateMode(display.get(), root, &info);
    XRRAddOutputMode(display.get(), resources->outputs[0], mode);
    // Puts the first CRTC at 0,0 driving only the first output in the new mode.
    const Status status = XRRSetCrtcConfig(display.get(), resources.get(), resources->crtcs[0], CurrentTime,
                                           0, 0, mode, RR_Rotate_0, resources->outputs, 1);
    // XSync waits until the server has processed the requests, so the change is applied before
    // returning.
    XSync(display.get(), False);
    return status == 0;
}

}  // namespace statistics_test
