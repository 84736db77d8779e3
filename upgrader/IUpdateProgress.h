#pragma once

#include <atomic>
#include <cstdint>

// The error codes DownloadFinished and InstallFinished carry. Only whether a code is zero reaches the host
// (the status records); the values tell the failures apart in the log and to tests.
namespace InstallResult {
inline constexpr int32_t kSucceeded = 0;
inline constexpr int32_t kFailed =
    -1;  // no source left, a failed download, launch or unpack, a refused start
inline constexpr int32_t kNoSpace = -3;  // the package's volume has too little free space
inline constexpr int32_t kRefused = -4;  // the description gives no size, or the package failed its checks
}  // namespace InstallResult

// Where the update work reports how far it has come. Reports arrive from any thread (the main thread,
// HTTP workers, the install task). The byte counters are written by the download code and read by the
// progress computation; they are atomic so that either may run on any thread.
class IUpdateProgress {
public:
    virtual ~IUpdateProgress() = default;

    virtual void SetDownloadProgress(int32_t percent) = 0;
    // `error` InstallResult::kSucceeded: the package is complete; anything else: the download failed.
    virtual void DownloadFinished(int32_t error) = 0;
    virtual void SetInstallProgress(int32_t percent) = 0;
    virtual void InstallFinished(int32_t error) = 0;

    std::atomic<int64_t> totalBytes{0};
    std::atomic<int64_t> doneBytes{0};
};
