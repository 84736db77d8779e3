/*
 * Turns one section's own download percentage into the whole package's percentage and reports it
 * to the progress sink. The base handler is given no progress callback, so progress reaches the
 * sink only through OnDownloadProgress.
 */
#include "DownloadUpgradeFileHandler.h"

#include "IUpdateProgress.h"

DownloadUpgradeFileHandler::DownloadUpgradeFileHandler(std::shared_ptr<HttpHead> head,
                                                       std::shared_ptr<IUpdateProgress> progress,
                                                       int64_t sectionStart, int64_t sectionBytes,
                                                       SuccessCallback onSuccess, ErrorCallback onError)
    : DownloadHandler(std::move(head), std::move(onSuccess), std::move(onError), nullptr),
      m_progress(std::move(progress)),
      m_sectionStart(sectionStart),
      m_sectionBytes(sectionBytes) {}

int DownloadUpgradeFileHandler::OverallPercent(int64_t doneBytes, int64_t sectionBytes, int64_t totalBytes,
                                               int percent) {
    // When the section is the whole package or the total is unknown, the section's percentage is
    // the overall one.
    if (sectionBytes >= totalBytes || totalBytes <= 0) {
        return percent;
    }
    // Example: done 300, section 200, total 1000, percent 50 gives (300 + 100) * 100 / 1000 = 40.
    // Integer division rounds down.
    return static_cast<int>((doneBytes + sectionBytes * percent / 100) * 100 / totalBytes);
}

void DownloadUpgradeFileHandler::OnDownloadProgress(int percent) {
    if (!m_progress) {
        return;
    }
    // The sink's total is read on every report.
    m_progress->SetDownloadProgress(
        OverallPercent(m_sectionStart, m_sectionBytes, m_progress->totalBytes, percent));
}
