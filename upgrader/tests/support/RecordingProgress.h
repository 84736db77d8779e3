#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "IUpdateProgress.h"

// A progress sink that keeps every report as text ("download 40", "downloadFinished 0", "install 100",
// "installFinished -1"), in the order they arrived from any thread.
class RecordingProgress : public IUpdateProgress {
public:
    void SetDownloadProgress(int32_t percent) override { Add("download " + std::to_string(percent)); }
    void DownloadFinished(int32_t error) override { Add("downloadFinished " + std::to_string(error)); }
    void SetInstallProgress(int32_t percent) override { Add("install " + std::to_string(percent)); }
    void InstallFinished(int32_t error) override { Add("installFinished " + std::to_string(error)); }

    // Blocks up to `timeout` for a report that ends the run (installFinished, or a failed download).
    bool WaitForEnd(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] {
            for (const auto& report : m_reports) {
                if (report.rfind("installFinished", 0) == 0 || report == "downloadFinished -1") return true;
            }
            return false;
        });
    }

    std::vector<std::string> Reports() const {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    void Add(std::string report) {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(std::move(report));
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_reports;
};
