#pragma once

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

    std::vector<std::string> Reports() const {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    void Add(std::string report) {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(std::move(report));
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_reports;
};
