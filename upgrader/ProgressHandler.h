#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "IUpdateProgress.h"
#include "os/LocalSocket.h"

// Reports progress to the host over the status pipe "VelmoUpgraderPipe_" + brand as 8-byte records, and
// holds the two flags the entry sequence waits on. The constructor creates the pipe and blocks, without
// a time-out, until the host connects. Losing the host (closed pipe, or a write not taken within
// 3000 ms) sets both flags. Reports may come from any thread; records are written one at a time, each
// holding the percents current when it is written. Shared by the entry sequence and the update work,
// which may still report after the entry sequence has let go of it.
class ProgressHandler : public IUpdateProgress {
public:
    static constexpr int kWriteTimeoutMs = 3000;

    explicit ProgressHandler(const std::wstring& brand);
    ~ProgressHandler() override = default;
    ProgressHandler(const ProgressHandler&) = delete;
    ProgressHandler& operator=(const ProgressHandler&) = delete;

    void SetDownloadProgress(int32_t percent) override;
    void DownloadFinished(int32_t error) override;
    void SetInstallProgress(int32_t percent) override;
    void InstallFinished(int32_t error) override;

    bool IsDownloadFinished() const { return m_downloadFinished; }
    bool IsInstallFinished() const { return m_installFinished; }
    // Block until a flag is set (no time-out).
    void WaitForDownloadOrInstallFinished();
    void WaitForInstallFinished();

private:
    void Send();
    void SetFlag(std::atomic<bool>& flag);
    void SetBothFlags();

    std::atomic<bool> m_downloadFinished{false};
    std::atomic<bool> m_installFinished{false};
    std::atomic<int32_t> m_downloadPercent{0};
    std::atomic<int32_t> m_installPercent{0};
    std::mutex m_sendMutex;    // one record at a time on the pipe
    os::LocalSocket m_socket;  // guarded by m_sendMutex
    std::mutex m_flagMutex;
    std::condition_variable m_flagChanged;
};
