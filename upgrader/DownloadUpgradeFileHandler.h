#pragma once

#include <memory>

#include "DownloadHandler.h"

class IUpdateProgress;

// The handler of one package section: reports the whole download's percentage from the section's own
// progress and the byte counters of the sink (completed sections, the section in flight, the total).
class DownloadUpgradeFileHandler : public DownloadHandler {
public:
    DownloadUpgradeFileHandler(std::shared_ptr<HttpHead> head, std::shared_ptr<IUpdateProgress> progress,
                               SuccessCallback onSuccess, ErrorCallback onError);

    // The overall percentage while the section in flight is `percent` done.
    static int OverallPercent(int64_t doneBytes, int64_t sectionBytes, int64_t totalBytes, int percent);

protected:
    void OnDownloadProgress(int percent) override;

private:
    std::shared_ptr<IUpdateProgress> m_progress;
};
