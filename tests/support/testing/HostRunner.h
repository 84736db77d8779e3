#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "os/Process.h"
#include "testing/ChildProgram.h"

namespace testsupport {

// The host stand-in KESTREL of an installed layout, run as its own process: started with a settings
// file, fed requests through its commands file, its output read from a file. Ended ("quit", then
// killed if it lingers) when the object ends.
class HostRunner {
public:
    HostRunner(std::filesystem::path layout, std::filesystem::path scratch,
               ChildProgram::Overrides environment);
    ~HostRunner();
    HostRunner(const HostRunner&) = delete;
    HostRunner& operator=(const HostRunner&) = delete;

    // Starts KESTREL with `settingsFile` and waits up to `timeout` for its "ready" line.
    bool Start(const std::filesystem::path& settingsFile, std::chrono::milliseconds timeout);
    // The ticket id the host printed when it was ready.
    const std::string& Ticket() const { return m_ticket; }
    int Pid() const { return m_process.Pid(); }

    // Appends one request line ("push ...", "poll", "quit").
    void Request(const std::string& line);
    std::string Output() const;
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
    // Ends the host at once, as a crash would.
    void Kill();
    bool IsRunning() { return m_process.IsValid() && m_process.IsRunning(); }

private:
    const std::filesystem::path m_layout;
    const std::filesystem::path m_scratch;
    const ChildProgram::Overrides m_environment;
    os::Process m_process;
    std::string m_ticket;
};

}  // namespace testsupport
