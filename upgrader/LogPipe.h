#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "os/LocalSocket.h"

// The upgrader's log pipe "VelmoUpgraderLogPipe_" + brand: process-wide, created by the first line
// written (whichever thread writes first), which then waits up to 3000 ms for the host to connect. A
// host that does not come in time loses every line of the run; a host that goes away loses the
// lines after it left. Each line is one 516-byte record; writes are serialised so that records never
// interleave, and a write that could only be completed in part closes the pipe (the host could no
// longer find the record boundaries). Safe from any thread.
class LogPipe {
public:
    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kWriteTimeoutMs = 3000;

    static LogPipe& Instance();

    // Blocks while the pipe is being connected (up to 3000 ms, first line only) and while a full pipe
    // drains (up to 3000 ms).
    void WriteLogLine(int level, std::string_view text);

private:
    LogPipe() = default;
    void Open();

    std::once_flag m_openOnce;
    std::mutex m_writeMutex;
    os::LocalSocket m_socket;  // guarded by m_writeMutex after Open
};

// The two forms the upgrader's code logs with (levels 3 and 5 of the log record).
void LogErrorLine(std::string_view text);
void LogInfoLine(std::string_view text);
