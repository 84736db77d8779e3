#pragma once

#include <sys/types.h>

#include <string>

namespace statistics_test {

// An Xvfb of this test on a free display number with one 1024x768 output; DISPLAY is set for
// this process while it lives. Ready() is false when Xvfb is not installed or would not start.
class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool Ready() const { return !m_name.empty(); }
    // Switches the only output to a new mode, as a user changing the resolution would.
    bool ChangeResolution(int width, int height) const;
    // Stops the server (SIGSTOP) as a hung one would be, and lets it go on (SIGCONT).
    bool Pause() const;
    bool Resume() const;

private:
    void StopServer();

    pid_t m_pid = -1;
    std::string m_name;
};

}  // namespace statistics_test
