#include "VirtualDisplay.h"

#include <sstream>
#include <thread>

#include "ChildProgram.h"

VirtualDisplay::VirtualDisplay(const std::filesystem::path& scratch) : m_scratch(scratch) {}

VirtualDisplay::~VirtualDisplay() {
    if (m_server.IsValid() && m_server.IsRunning()) {
        m_server.Terminate();
        m_server.Wait(-1);
    }
}

bool VirtualDisplay::Start(std::chrono::milliseconds timeout) {
    const auto numberFile = m_scratch / "display-number";
    os::SpawnOptions options;
    options.environment = ChildProgram::Environment({});
    m_server = os::Process::Spawn("/bin/sh",
                                  {"-c",
                                   "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>\"$1\" "
                                   ">/dev/null 2>&1",
                                   "sh", numberFile.string()},
                                  options);
    if (!m_server.IsValid()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = ChildProgram::ReadFile(numberFile);
        if (!text.empty() && text.back() == '\n') {
            m_name = ":" + text.substr(0, text.size() - 1);
            // The server is ready once a client gets an answer from it.
            if (ChildProgram::Run("/usr/bin/xdotool", {"getdisplaygeometry"}, {{"DISPLAY", m_name}},
                                  std::chrono::seconds(5))) {
                return true;
            }
        }
        if (!m_server.IsRunning()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<VirtualDisplay::Window> VirtualDisplay::VisibleWindows() const {
    std::vector<Window> windows;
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
        if (key == "WINDOW") {
            windows.push_back(Window{value});
            continue;
        }
        if (windows.empty()) continue;
        Window& window = windows.back();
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
    return ChildProgram::Run("/usr/bin/xdotool",
                             {"mousemove", "--window", window.id, std::to_string(x), std::to_string(y),
                              "sleep", "0.3", "click", "1"},
                             {{"DISPLAY", m_name}}, std::chrono::seconds(10))
        .has_value();
}

bool VirtualDisplay::Screenshot(const std::filesystem::path& file) const {
    return ChildProgram::Run("/usr/bin/import", {"-window", "root", file.string()}, {{"DISPLAY", m_name}},
                             std::chrono::seconds(20))
        .has_value();
}
