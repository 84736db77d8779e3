/*
 * Runs a private Xvfb server and works it through xdotool and ImageMagick's import to list visible
 * windows, click inside one and capture the screen. Start picks a free display number and waits
 * until the server answers, and later calls pass that name as DISPLAY. Stop, also run by the
 * destructor, ends the server.
 */
#include "VirtualDisplay.h"

#include <unistd.h>

#include <sstream>
#include <thread>

#include "ChildProgram.h"
#include "WaitUntil.h"

VirtualDisplay::VirtualDisplay(const std::filesystem::path& scratch) : m_scratch(scratch) {}

VirtualDisplay::~VirtualDisplay() { Stop(); }

void VirtualDisplay::Stop() {
    // Returns at once when no server runs, so a second Stop or one after a failed Start does
    // nothing.
    if (!m_server.IsValid() || !m_server.IsRunning()) return;
    ChildProgram::Run("/bin/kill", {"-TERM", std::to_string(m_server.Pid())}, {}, std::chrono::seconds(5));
    // If TERM has not ended the server within five seconds, it is terminated and reaped.
    if (!m_server.Wait(5000)) {
        m_server.Terminate();
        m_server.Wait(-1);
    }
}

bool VirtualDisplay::Start(std::chrono::milliseconds timeout) {
    // Without -noreset the server resets whenever its last client leaves (every xdotool call, every
    // tool that ends), and a program connecting just then is turned away.
    // Numbers far from the ones people and other tools use by hand (:0, :99), spread by process id so
    // that tests running side by side rarely try the same one.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int attempt = 0; attempt < 40 && std::chrono::steady_clock::now() < deadline; ++attempt) {
        // With pid 1000, attempt 0 gives 1300 + 7000 % 8000 = 8300 and attempt 1 gives 8431.
        const int number = 1300 + (getpid() * 7 + attempt * 131) % 8000;
        const std::string suffix = std::to_string(number);
        // A socket or lock file means another server holds the number.
        if (std::filesystem::exists("/tmp/.X11-unix/X" + suffix) ||
            std::filesystem::exists("/tmp/.X" + suffix + "-lock")) {
            continue;
        }
        os::SpawnOptions options;
        options.environment = ChildProgram::Environment({});
        // exec makes the spawned pid Xvfb's own, so Stop's kill reaches the server and not a
        // shell.
        m_server = os::Process::Spawn(
            "/bin/sh",
            {"-c", "exec Xvfb \":$1\" -nolisten tcp -noreset -screen 0 1280x1024x24 >/dev/null 2>&1", "sh",
             suffix},
            options);
        if (!m_server.IsValid()) return false;
        m_name = ":" + suffix;
        // The server is ready once a client gets an answer from it; one that ended lost the number.
        const bool ready = WaitUntil(
            [&] {
                return !m_server.IsRunning() ||
                       ChildProgram::Run("/usr/bin/xdotool", {"getdisplaygeometry"}, {{"DISPLAY", m_name}},
                                         std::chrono::seconds(5))
                           .has_value();
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                  std::chrono::steady_clock::now()));
        // A running server that never answered is ended and reaped before the next number is
        // tried.
        if (ready && m_server.IsRunning()) return true;
        if (m_server.IsRunning()) {
            m_server.Terminate();
            m_server.Wait(-1);
        }
    }
    m_name.clear();
    return false;
}

std::vector<VirtualDisplay::Window> VirtualDisplay::VisibleWindows() const {
    std::vector<Window> windows;
    // The class pattern "." matches every window, and --shell prints KEY=VALUE lines, each window
    // starting with WINDOW.
    auto output = ChildProgram::Run(
        "/usr/bin/xdotool", {"search", "--onlyvisible", "--class", ".", "getwindowgeometry", "--shell", "%@"},
        {{"DISPLAY", m_name}}, std::chrono::seconds(10));
    if (!output) return windows;
    std::istringstream lines(*output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        // X, Y, WIDTH and HEIGHT lines fill the latest WINDOW entry, and lines before any WINDOW
        // are skipped.
        if (key == "WINDOW") {
            windows.push_back(Window{value});
            continue;
        }
        if (windows.empty()) continue;
        Window& window = windows.back();
        // A non-numeric value leaves that field unchanged.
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

bool VirtualDisplay::Click(const Window& window, int x, int y) const {
    // Moves to x,y relative to the window, waits 0.3 s, then presses button 1.
    return ChildProgram::Run("/usr/bin/xdotool",
                             {"mousemove", "--window", window.id, std::to_string(x), std::to_string(y),
                              "sleep", "0.3", "click", "1"},
                             {{"DISPLAY", m_name}}, std::chrono::seconds(10))
        .has_value();
}

bool VirtualDisplay::Screenshot(const std::filesystem::path& file) const {
    // -window root captures the whole screen.
    return ChildProgram::Run("/usr/bin/import", {"-window", "root", file.string()}, {{"DISPLAY", m_name}},
                             std::chrono::seconds(20))
        .has_value();
}
