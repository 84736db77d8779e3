/*
 * Keeps one process-wide log pipe. The first WriteLogLine opens it under call_once, listening on a
 * name built from the brand setting and accepting one connection within kConnectTimeoutMs. After
 * that, each line is encoded as a record and written under m_writeMutex. Failures are sent to the
 * debug output instead, and the line is lost.
 */
#include "LogPipe.h"

#include "PipeRecords.h"
#include "RecordWriter.h"
#include "UpgraderSettings.h"
#include "os/DebugSink.h"
#include "os/LocalSocketServer.h"

LogPipe& LogPipe::Instance() {
    static LogPipe instance;
    return instance;
}

void LogPipe::Open() {
    auto server = os::LocalSocketServer::Listen(L"\\\\.\\pipe\\VelmoUpgraderLogPipe_" +
                                                UpgraderSettings::Instance().brand);
    if (!server.IsValid()) {
        os::DebugOutput("Failed to create log pipe.");
        return;
    }
    // Only the accepted socket is kept; the listening server goes away when Open returns. Since
    // Open runs once, there is never a second accept.
    m_socket = server.Accept(kConnectTimeoutMs);
    os::DebugOutput(m_socket.IsValid() ? "Log pipe connected successfully."
                                       : "Log pipe connection timed out.");
}

void LogPipe::WriteLogLine(int level, std::string_view text) {
    // Every thread waits here until the first caller's Open has finished, so no line is written
    // before the connection attempt ends.
    std::call_once(m_openOnce, [this] { Open(); });
    std::lock_guard lock(m_writeMutex);
    if (!m_socket.IsValid()) {
        os::DebugOutput("Log pipe is not available.");
        return;
    }
    const auto record = PipeRecords::EncodeLog(level, text);
    switch (WriteRecord(m_socket, record.data(), record.size(), kWriteTimeoutMs)) {
        case RecordWriteResult::Written:
            break;
        case RecordWriteResult::TimedOut:
            os::DebugOutput("Log write operation timed out.");
            break;
        // Only a partly written record closes the socket, because the host could no longer find
        // the record boundaries. A timeout with nothing written leaves the pipe open for later
        // lines.
        case RecordWriteResult::Partial:
            os::DebugOutput("Log write operation timed out.");
            m_socket.Close();
            break;
        case RecordWriteResult::PeerClosed:
            os::DebugOutput("The other end of the log pipe has been closed.");
            break;
        case RecordWriteResult::Failed:
            os::DebugOutput("Log write failed with error: socket error");
            break;
    }
}

void LogErrorLine(std::string_view text) { LogPipe::Instance().WriteLogLine(PipeRecords::kLevelError, text); }

void LogInfoLine(std::string_view text) { LogPipe::Instance().WriteLogLine(PipeRecords::kLevelInfo, text); }
