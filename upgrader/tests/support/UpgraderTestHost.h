#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/Process.h"

// The host's side of the upgrader's pipes for tests: records decoded from the bytes on the wire
// (independently of the upgrader's own encoder), a reader of the log pipe, and a run of the real
// Hoistwell program against a parameter file.

struct StatusLine {
    int32_t download = 0;
    int32_t install = 0;
    bool operator==(const StatusLine&) const = default;
};

struct LogLine {
    int32_t level = 0;
    std::string text;  // UTF-8
};

StatusLine DecodeStatus(const uint8_t* record);
LogLine DecodeLog(const uint8_t* record);

// Points the run-time, configuration and temporary folders of this process (and of the programs it
// starts) at a private folder removed at exit. Call before any pipe, lock or registry use.
void UseTestFolders();
// A brand no other test or test program uses, so pipe names never collide.
std::wstring UniqueBrand();

// Connects to the log pipe of `brand` as soon as it is served and collects its records until the
// upgrader closes it or the reader is destroyed.
class LogPipeReader {
public:
    // `leave`: close the pipe as soon as it is connected.
    explicit LogPipeReader(const std::wstring& brand, bool leave = false);
    ~LogPipeReader();
    LogPipeReader(const LogPipeReader&) = delete;
    LogPipeReader& operator=(const LogPipeReader&) = delete;

    std::vector<LogLine> Lines() const;
    // Lines from index `from` on.
    std::vector<LogLine> LinesFrom(size_t from) const;
    size_t Count() const;
    // Waits (bounded) until a line from index `from` on contains `text`.
    bool WaitForText(size_t from, std::string_view text, int timeoutMs = 5000) const;
    // Waits (bounded) until the pipe has ended.
    bool WaitForEnd(int timeoutMs) const;

private:
    void Run(std::wstring pipe, bool leave);

    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// The log pipe of this test process (the upgrader's units log through it): its brand is set in the
// process-wide settings on first use.
LogPipeReader& ProcessLog();

struct UpgraderRun {
    std::vector<StatusLine> status;
    std::vector<LogLine> log;
    int exitCode = -1;
    bool parameterFileGone = false;
    bool killed = false;  // by the host, with SIGKILL

    // The log entries joined with line ends, for messages and searches.
    std::string LogText() const;
    bool Logged(std::string_view text) const;
};

// What the host does with the log pipe.
enum class LogHost {
    Reads,   // opens it first and reads it, as the host client does
    Absent,  // never opens it
    Leaves,  // opens it and closes it at once
};

struct UpgraderRunOptions {
    LogHost logHost = LogHost::Reads;
    // The program to run; empty: the Hoistwell of this build.
    std::string program{};
    // Asked with the status records so far whenever one arrives; true kills the program with SIGKILL, as
    // a crash or a power cut would end it.
    std::function<bool(const std::vector<StatusLine>&)> killWhen{};
};

// A started Hoistwell with the host's ends of its pipes: the log pipe is opened first (as the options
// say), the status pipe read on a thread of its own from the start. The program is killed (if it still
// runs) and reaped, and both readers stop, when the object ends.
class UpgraderProcess {
public:
    UpgraderProcess(const std::string& parameterFile, const std::wstring& brand,
                    const UpgraderRunOptions& options = {});
    ~UpgraderProcess();
    UpgraderProcess(const UpgraderProcess&) = delete;
    UpgraderProcess& operator=(const UpgraderProcess&) = delete;

    bool IsStarted() const { return m_process.IsValid(); }
    // Blocks up to `timeoutMs` for the program to end; true when it has.
    bool Wait(int timeoutMs) { return m_process.Wait(timeoutMs); }
    // Ends the program at once with SIGKILL, as a crash or a power cut would, and reaps it.
    void Kill();
    // Whether the options' `killWhen` killed the program.
    bool KilledOnStatus() const { return m_killedOnStatus; }
    // The exit code (128 + signal for a killed program); -1 while it runs.
    int ExitCode() const { return m_process.ExitCode().value_or(-1); }
    // Waits (bounded) until the status pipe has ended, then returns its records.
    std::vector<StatusLine> Status(int timeoutMs = 5000) const;
    // The log records so far; with `timeoutMs`, after waiting (bounded) for the log pipe to end.
    std::vector<LogLine> Log(int timeoutMs = 0) const;

private:
    void ReadStatus(const std::wstring& pipe, std::function<bool(const std::vector<StatusLine>&)> killWhen);

    std::optional<LogPipeReader> m_log;
    os::Process m_process;
    mutable std::mutex m_mutex;
    std::vector<StatusLine> m_status;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_statusEnded{false};
    std::atomic<bool> m_killedOnStatus{false};
    std::thread m_statusReader;
};

// Writes `parameters` to a file, runs Hoistwell with it as the host does (log pipe of `brand` first,
// then the status pipe) and collects everything until the program has ended (bounded).
UpgraderRun RunUpgrader(const std::string& parameters, const std::wstring& brand,
                        LogHost logHost = LogHost::Reads);
UpgraderRun RunUpgrader(const std::string& parameters, const std::wstring& brand,
                        const UpgraderRunOptions& options);
