#pragma once

#include <atomic>
#include <cstdint>

// Where the update work reports how far it has come. Reports arrive from any thread (the main thread,
// HTTP workers, the install task). The byte counters are written by the download code and read by the
// progress computation; they are atomic so that either may run on any thread.
class IUpdateProgress {
public:
    virtual ~IUpdateProgress() = default;

    virtual void SetDownloadProgress(int32_t percent) = 0;
    // `error` 0: the package is complete; anything else (-1, -3, -4): the download failed.
    virtual void DownloadFinished(int32_t error) = 0;
    virtual void SetInstallProgress(int32_t percent) = 0;
    virtual void InstallFinished(int32_t error) = 0;

    std::atomic<int64_t> totalBytes{0};
    std::atomic<int64_t> doneBytes{0};
    std::atomic<int64_t> sectionBytes{0};
};
