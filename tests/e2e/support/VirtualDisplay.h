#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "os/Process.h"

// A private X display (Xvfb, no TCP) for one test, with the few things a person does on it: look
// at which windows are up, click at a place in a window, take a screenshot. It takes a display
// number nobody uses. The server is stopped when the object ends, politely first so that it removes
// its lock and socket files.
class VirtualDisplay {
public:
    struct Window {
        std::string id;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    explicit VirtualDisplay(const std::filesystem::path& scratch);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts the server and waits up to `timeout` for it to accept clients.
    bool Start(std::chrono::milliseconds timeout);
    // Ends the server as a session's end does; its clients lose their connection.
    void Stop();
    // ":N".
    const std::string& Name() const { return m_name; }

    // The windows that are mapped and viewable now.
    std::vector<Window> VisibleWindows() const;
    // Moves the pointer to (x, y) inside the window, pauses as a hand would, and clicks the left button.
    bool Click(const Window& window, int x, int y) const;
    bool Screenshot(const std::filesystem::path& file) const;

private:
    std::filesystem::path m_scratch;
    os::Process m_server;
    std::string m_name;
};
