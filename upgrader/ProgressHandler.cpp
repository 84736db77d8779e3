/*
 * Reports download and install percentages to the host as 8-byte status records over a local
 * socket named per brand, and lets other threads wait until the download or install finishes. Each
 * progress call stores its percent and sends both values. A finish call sends -1 on error or 100
 * otherwise, then sets flags under m_flagMutex that the wait methods sleep on. A failure to reach
 * the host sets both flags, so waiters do not stay blocked on a host that is gone.
 */
#include "ProgressHandler.h"

#include "LogPipe.h"
#include "PipeRecords.h"
#include "RecordWriter.h"
#include "os/DebugSink.h"
#include "os/LocalSocketServer.h"

ProgressHandler::ProgressHandler(const std::wstring& brand) {
    auto server = os::LocalSocketServer::Listen(L"\\\\.\\pipe\\VelmoUpgraderPipe_" + brand);
    if (!server.IsValid()) {
        LogErrorLine("Failed to create pipe.");
        // Without a pipe no progress can be reported, so waiters are released at once.
        SetBothFlags();
        return;
    }
    // A host that connected before this call is already waiting in the backlog.
    m_socket = server.Accept(-1);
    if (!m_socket.IsValid()) os::DebugOutput("Failed to connect pipe.");
}

void ProgressHandler::SetDownloadProgress(int32_t percent) {
    m_downloadPercent = percent;
    Send();
}

void ProgressHandler::DownloadFinished(int32_t error) {
    // A failed download means no install follows, so the install flag is set as well.
    m_downloadPercent = error != 0 ? -1 : 100;
    Send();
    if (error != 0) SetFlag(m_installFinished);
    SetFlag(m_downloadFinished);
}

void ProgressHandler::SetInstallProgress(int32_t percent) {
    m_installPercent = percent;
    Send();
}

void ProgressHandler::InstallFinished(int32_t error) {
    m_installPercent = error != 0 ? -1 : 100;
    Send();
    SetFlag(m_installFinished);
}

void ProgressHandler::WaitForDownloadOrInstallFinished() {
    std::unique_lock lock(m_flagMutex);
    m_flagChanged.wait(lock, [this] { return m_downloadFinished || m_installFinished; });
}

void ProgressHandler::WaitForInstallFinished() {
    std::unique_lock lock(m_flagMutex);
    m_flagChanged.wait(lock, [this] { return m_installFinished.load(); });
}

void ProgressHandler::Send() {
    // Holds m_sendMutex for the whole write, so records sent from different threads do not
    // interleave on the pipe.
    std::lock_guard lock(m_sendMutex);
    const auto record = PipeRecords::EncodeStatus(m_downloadPercent, m_installPercent);
    switch (WriteRecord(m_socket, record.data(), record.size(), kWriteTimeoutMs)) {
        case RecordWriteResult::Written:
            break;
        case RecordWriteResult::TimedOut:
        case RecordWriteResult::Partial:
            os::DebugOutput("Write operation timed out.");
            SetBothFlags();
            break;
        case RecordWriteResult::PeerClosed:
            os::DebugOutput("The other end of the pipe has been closed.");
            SetBothFlags();
            break;
        // A plain write failure is logged but, unlike the cases above, releases no waiter.
        case RecordWriteResult::Failed:
            os::DebugOutput(m_socket.IsValid() ? "Write failed with error: socket error"
                                               : "Write failed with error: no pipe");
            break;
    }
}

void ProgressHandler::SetFlag(std::atomic<bool>& flag) {
    {
        // Under the waiters' mutex, so a waiter between its check and its sleep cannot miss it.
        std::lock_guard lock(m_flagMutex);
        flag = true;
    }
    m_flagChanged.notify_all();
}

void ProgressHandler::SetBothFlags() {
    SetFlag(m_downloadFinished);
    SetFlag(m_installFinished);
}
