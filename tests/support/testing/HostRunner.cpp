/*
 * Runs KESTREL as a child process. Start empties the commands file, spawns the host with its
 * output sent to host-output, waits for the ready line and takes the ticket from it. Request
 * appends lines to the commands file for the host to read. The destructor sends "quit" and kills
 * the host if it has not ended within ten seconds.
 */
#include "testing/HostRunner.h"

#include <fstream>

#include "testing/WaitUntil.h"

namespace testsupport {

HostRunner::HostRunner(std::filesystem::path layout, std::filesystem::path scratch,
                       ChildProgram::Overrides environment)
    : m_layout(std::move(layout)), m_scratch(std::move(scratch)), m_environment(std::move(environment)) {}

HostRunner::~HostRunner() {
    if (!IsRunning()) return;
    Request("quit");
    if (!m_process.Wait(10000)) {
        m_process.Terminate();
        m_process.Wait(-1);
    }
}

bool HostRunner::Start(const std::filesystem::path& settingsFile, std::chrono::milliseconds timeout) {
    // The file is emptied before the host starts, so it holds only this run's requests.
    std::ofstream(m_scratch / "host-commands", std::ios::trunc).close();
    m_process = ChildProgram::Start(
        (m_layout / "KESTREL").string(),
        {"--settings", settingsFile.string(), "--commands", (m_scratch / "host-commands").string()},
        m_environment, m_scratch / "host-output");
    if (!m_process.IsValid()) return false;
    const std::string marker = "host: ready ticket=";
    if (!WaitForOutput(marker, timeout)) return false;
    const std::string output = Output();
    const auto start = output.find(marker) + marker.size();
    // The ticket runs up to the next space, so "host: ready ticket=ab12 pid=5" gives "ab12"; with
    // no space after it, the ticket runs to the end of the output.
    m_ticket = output.substr(start, output.find(' ', start) - start);
    return !m_ticket.empty();
}

void HostRunner::Request(const std::string& line) {
    std::ofstream(m_scratch / "host-commands", std::ios::app) << line << '\n';
}

std::string HostRunner::Output() const { return ChildProgram::ReadFile(m_scratch / "host-output"); }

bool HostRunner::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout,
                     std::chrono::milliseconds(50));
}

void HostRunner::Kill() {
    if (!m_process.IsValid()) return;
    m_process.Terminate();
    m_process.Wait(-1);
}

}  // namespace testsupport
