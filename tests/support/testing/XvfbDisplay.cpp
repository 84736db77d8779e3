/*
 * Starts a private Xvfb server as a child process on a free display number and drives it for
 * tests. It sets DISPLAY, pauses and resumes the server with signals, and changes its resolution
 * through RandR. It also lists, clicks and captures windows with xdotool and import. The
 * constructor tries numbers until one starts. m_name is set only then, and m_pid tracks the child
 * until Stop or Kill reaps it. m_exported records whether DISPLAY was set, so Stop can undo it.
 */
#include "testing/XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <thread>

#include "testing/ChildProgram.h"
#include "testing/WaitUntil.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// waitpid with WNOHANG returns 0 only while the child has not ended; once it has, this call reaps
// it, and later checks also read as not running.
bool Running(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height, std::chrono::milliseconds timeout) {
    // Without Xvfb installed, the object stays unstarted, with no name and no child.
    if (!fs::exists("/usr/bin/Xvfb")) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Numbers far from the ones people and other tools use by hand (:0, :99), spread by process id so
    // that tests running side by side rarely try the same one.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int attempt = 0; attempt < 40 && std::chrono::steady_clock::now() < deadline; ++attempt) {
        // For pid 1000 the first number is 1300 + 7000 % 8000 = 8300 and the next 1300 + 7131 =
        // 8431; every number lies in 1300 to 9299.
        const int number = 1300 + (::getpid() * 7 + attempt * 131) % 8000;
        if (StartOn(number, screen, deadline)) return;
    }
}

bool XvfbDisplay::StartOn(int number, const std::string& screen,
                          std::chrono::steady_clock::time_point deadline) {
    const std::string suffix = std::to_string(number);
    const std::string socket = "/tmp/.X11-unix/X" + suffix;
    // A socket or lock file means another server holds or held this number, so it is skipped
    // without starting anything.
    if (fs::exists(socket) || fs::exists("/tmp/.X" + suffix + "-lock")) return false;
    const std::string name = ":" + suffix;
    // Without -noreset the server resets whenever its last client leaves (every xdotool call, every
    // program that ends), and a program connecting just then is turned away.
    std::vector<std::string> argv = {"/usr/bin/Xvfb", name,        "-screen", "0",
                                     screen,          "-nolisten", "tcp",     "-noreset"};
    std::vector<char*> args;
    // execv takes mutable pointers ending in a null; they point into argv, which lives until this
    // function returns.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        // In the child, output goes to /dev/null, and _exit(127) after a failed exec keeps the
        // child from running on in the test's code.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The server takes clients once its socket is there; one that ended lost the number to another.
    const bool listening = WaitUntil(
        [&] { return !Running(m_pid) || fs::exists(socket); },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(20));
    // Running is checked again because the wait also ends when the child has died.
    if (listening && Running(m_pid)) {
        m_name = name;
        return true;
    }
    // Clears m_pid so the next number starts from nothing.
    Kill();
    return false;
}

XvfbDisplay::~XvfbDisplay() { Stop(); }

void XvfbDisplay::UseForThisProcess() {
    if (!Ready()) return;
    ::setenv("DISPLAY", m_name.c_str(), 1);
    // Stop unsets DISPLAY only when this flag is set.
    m_exported = true;
}

void XvfbDisplay::Stop() {
    // DISPLAY goes first, so children started later do not reach a server that is ending.
    if (m_exported) ::unsetenv("DISPLAY");
    m_exported = false;
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGTERM);
    // The SIGCONT before SIGTERM lets a paused server act on it; a server still up after five
    // seconds is killed.
    if (!WaitUntil([&] { return !Running(m_pid); }, std::chrono::seconds(5), std::chrono::milliseconds(20))) {
        Kill();
    }
    m_pid = -1;
}

void XvfbDisplay::Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // With m_pid at -1, later calls to Stop and Kill do nothing.
    m_pid = -1;
}

// SIGSTOP freezes the server and stalls its clients until Resume sends SIGCONT.
bool XvfbDisplay::Pause() const { return m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0; }

bool XvfbDisplay::Resume() const { return m_pid > 0 && ::kill(m_pid, SIGCONT) == 0; }

bool XvfbDisplay::ChangeResolution(int width, int height) const {
    // Opens a connection of its own, closed on return; false when the display cannot be opened, as
    // when it never started.
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(m_name.c_str()));
    return display && ChangeResolution(display.get(), width, height);
}

bool XvfbDisplay::ChangeResolution(Display* connection, int width, int height) {
    const ::Window root = DefaultRootWindow(connection);
    std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
        XRRGetScreenResources(connection, root), &XRRFreeScreenResources);
    // Without a CRTC and an output there is nothing to set a mode on.
    if (!resources || resources->ncrtc == 0 || resources->noutput == 0) return false;
    std::string modeName = std::to_string(width) + "x" + std::to_string(height) + "-test";
    XRRModeInfo info{};
    info.width = static_cast<unsigned int>(width);
    info.height = static_cast<unsigned int>(height);
    // Totals equal the visible size at 60 frames a second: 800x600 gives a dot clock of
    // 28,800,000.
    info.dotClock = static_cast<unsigned long>(width) * static_cast<unsigned long>(height) * 60;
    info.hTotal = static_cast<unsigned int>(width);
    info.vTotal = static_cast<unsigned int>(height);
    info.name = modeName.data();
    info.nameLength = static_cast<unsigned int>(modeName.size());
    // The mode is created on the server, added to the first output, then set on the first CRTC,
    // which drives only that output.
    const RRMode mode = XRRCreateMode(connection, root, &info);
    XRRAddOutputMode(connection, resources->outputs[0], mode);
    const Status status = XRRSetCrtcConfig(connection, resources.get(), resources->crtcs[0], CurrentTime, 0,
                                           0, mode, RR_Rotate_0, resources->outputs, 1);
    // XSync waits for the server to handle the requests, so the change is in place on return.
    XSync(connection, False);
    return status == 0;
}

std::vector<XvfbDisplay::Window> XvfbDisplay::VisibleWindows() const {
    std::vector<Window> windows;
    // Finds visible windows of any class ('.' as the pattern) and prints each one's geometry as
    // KEY=value lines, each window starting with WINDOW.
    auto output = ChildProgram::Run(
        "/usr/bin/xdotool", {"search", "--onlyvisible", "--class", ".", "getwindowgeometry", "--shell", "%@"},
        {{"DISPLAY", m_name}}, std::chrono::seconds(10));
    // A run with no output gives an empty list.
    if (!output) return windows;
    std::istringstream lines(*output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "WINDOW") {
            // A WINDOW line starts a new window, and the lines after it fill in that one.
            windows.push_back(Window{value});
            continue;
        }
        // Geometry lines before any WINDOW line have no window to go to.
        if (windows.empty()) continue;
        Window& window = windows.back();
        // A value stoi cannot read leaves its field as it was; keys other than these four are
        // ignored.
        try {
            if (key == "X") window.x = std::stoi(value);
            if (key == "Y") window.y = std::stoi(value);
            if (key == "WIDTH") window.width = std::stoi(value);
            if (key == "HEIGHT") window.height = std::stoi(value);
        } catch (const std::exception&) {
        }
    }
    return windows;
}

bool XvfbDisplay::Click(const Window& window, int x, int y) const {
    // Coordinates are relative to the window; the 0.3 second pause lets the pointer settle before
    // button 1 is pressed.
    return ChildProgram::Run("/usr/bin/xdotool",
                             {"mousemove", "--window", window.id, std::to_string(x), std::to_string(y),
                              "sleep", "0.3", "click", "1"},
                             {{"DISPLAY", m_name}}, std::chrono::seconds(10))
        .has_value();
}

bool XvfbDisplay::Screenshot(const std::filesystem::path& file) const {
    // Captures the root window, so the whole screen, into file; success means the program produced
    // a result within 20 seconds.
    return ChildProgram::Run("/usr/bin/import", {"-window", "root", file.string()}, {{"DISPLAY", m_name}},
                             std::chrono::seconds(20))
        .has_value();
}

}  // namespace testsupport
