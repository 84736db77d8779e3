#pragma once

#include <cstdint>
#include <memory>

#include "DownloadHandler.h"

class IUpdateProgress;

// The handler of one package section: reports the whole download's percentage from the section's own
// progress, its place in the package and the sink's total. The place is the section's own, not a counter
// of completed sections, since the next section is on its way while the one before is still written.
class DownloadUpgradeFileHandler : public DownloadHandler {
public:
    DownloadUpgradeFileHandler(std::shared_ptr<HttpHead> head, std::shared_ptr<IUpdateProgress> progress,
                               int64_t sectionStart, int64_t sectionBytes, SuccessCallback onSuccess,
                               ErrorCallback onError);

    // The overall percentage while the section in flight is `percent` done.
    static int OverallPercent(int64_t doneBytes, int64_t sectionBytes, int64_t totalBytes, int percent);

protected:
    void OnDownloadProgress(int percent) override;

private:
    std::shared_ptr<IUpdateProgress> m_progress;
    int64_t m_sectionStart;
    int64_t m_sectionBytes;
};
