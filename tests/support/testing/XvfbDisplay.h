#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display, whose header would redefine names such as None and Bool

namespace testsupport {

// A private X display (Xvfb, no TCP) of one test with one output of the given size, on a display
// number nobody uses, with the few things a person does on it: change the resolution, look at which
// windows are up, click in one, take a screenshot. It starts with the object (Ready() is false when
// Xvfb is missing or would not start) and is stopped when the object ends, politely first so that it
// removes its lock and socket files. DISPLAY is left alone unless `UseForThisProcess` is called.
class XvfbDisplay {
public:
    struct Window {
        std::string id;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    explicit XvfbDisplay(int width = 1024, int height = 768,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool Ready() const { return !m_name.empty(); }
    // ":N".
    const std::string& Name() const { return m_name; }
    // Sets DISPLAY of this process to this display, until the object ends.
    void UseForThisProcess();
    // Ends the server as a session's end does; its clients lose their connection.
    void Stop();
    // Stops the server (SIGSTOP) as a hung one would be, and lets it go on (SIGCONT).
    bool Pause() const;
    bool Resume() const;

    // Switches the only output to a new mode, as a user changing the resolution would.
    bool ChangeResolution(int width, int height) const;
    // The same through a connection of the caller's: for a test that must open it before its threads
    // start, since Xlib and XCB read the authority file through libXau, which is not thread-safe.
    static bool ChangeResolution(_XDisplay* connection, int width, int height);
    // The windows that are mapped and viewable now (asks xdotool).
    std::vector<Window> VisibleWindows() const;
    // Moves the pointer to (x, y) inside the window, pauses as a hand would, and clicks the left button.
    bool Click(const Window& window, int x, int y) const;
    bool Screenshot(const std::filesystem::path& file) const;

private:
    bool StartOn(int number, const std::string& screen, std::chrono::steady_clock::time_point deadline);
    void Kill();

    pid_t m_pid = -1;
    std::string m_name;
    bool m_exported = false;
};

}  // namespace testsupport
