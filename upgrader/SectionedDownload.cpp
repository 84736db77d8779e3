#include "SectionedDownload.h"

#include <algorithm>

#include "DownloadUpgradeFileHandler.h"
#include "HttpClient.h"
#include "HttpHead.h"
#include "ISectionEvents.h"
#include "IUpdateProgress.h"
#include "RangeController.h"
#include "RequestFile.h"
#include "RequestThread.h"

namespace {

constexpr int kSectionRetries = 3;

}  // namespace

SectionedDownload::SectionedDownload(HttpClient& client, ISectionEvents& events)
    : m_client(client), m_events(events) {}

std::string SectionedDownload::StagedPackagePath(const std::string& installerPath) {
    return installerPath + ".unverified";
}

std::string SectionedDownload::ControlFilePath(const std::string& installerPath) {
    return installerPath + ".resume";
}

void SectionedDownload::Plan(const std::string& url, const std::string& stagedPath, int64_t totalSize,
                             int64_t sectionSize,
                             const std::vector<std::shared_ptr<UpdateFragment>>& fragments,
                             const UpgraderSettings::SectionLimits& limits) {
    m_url = url;
    m_stagedPath = stagedPath;
    m_limits = limits;
    m_queue.clear();
    int64_t offset = 0;
    int64_t remaining = totalSize;
    for (int32_t index = 0; remaining > 0; ++index) {
        const int64_t length = std::min(sectionSize, remaining);
        remaining -= length;
        const auto fragment =
            static_cast<size_t>(index) < fragments.size() ? fragments[static_cast<size_t>(index)] : nullptr;
        m_queue.push_back(MakeSection(index, offset, length, remaining, fragment));
        offset += length;
    }
}

std::shared_ptr<Section> SectionedDownload::MakeSection(int32_t index, int64_t start, int64_t length,
                                                        int64_t remaining,
                                                        std::shared_ptr<const UpdateFragment> fragment) {
    auto section = std::make_shared<Section>();
    section->index = index;
    section->start = start;
    section->end = start + length - 1;
    section->remaining = remaining;
    section->fragment = std::move(fragment);
    auto request = std::make_shared<HttpHead>(HttpHead::VERB_GET);
    request->m_url = m_url;
    request->m_downloadPath = m_stagedPath;
    request->m_bResume = true;
    // Every section fails straight to the retry budget here. The HTTP worker would otherwise retry the
    // first one itself (the others it never retries), three times with pauses, and so hold that section
    // to a limit about four times looser than the rate window and deadline.
    request->m_bAutoRetry = false;
    request->m_bNotifyOnMainThread = false;
    request->m_bHttp2 = false;
    request->m_lowSpeedBytesPerSecond = m_limits.minBytesPerSecond;
    request->m_lowSpeedSeconds = m_limits.lowSpeedSeconds;
    request->m_deadlineSeconds = m_limits.deadlineSeconds;
    // The section holds its request and the request's check holds the section: the cycle lasts until
    // the queue or the HTTP client drops the request.
    std::weak_ptr<Section> weak = section;
    RangeController::VerifyFunction verify = [this, weak](std::shared_ptr<RequestFile> file,
                                                          std::shared_ptr<RangeController> range) {
        const auto held = weak.lock();
        return held && OnSectionReceived(held, file, range);
    };
    request->SetRangeController(std::make_shared<RangeController>(section->start, section->end, verify));
    section->request = std::move(request);
    return section;
}

SectionedDownload::Kept SectionedDownload::ContinueKept(const PackageIdentity& identity,
                                                        const std::string& controlPath) {
    // The sections go to the HTTP client's temporary file of the staged path (section requests carry no
    // hash of their own); only the finished download is moved onto the staged path.
    m_resume.emplace(controlPath, RequestFile::TemporaryName(m_stagedPath, std::string()));
    m_identity = identity;
    m_verifiedSections = m_resume->KeptSections(m_identity);
    Kept kept;
    for (; kept.sections < m_verifiedSections && !m_queue.empty(); ++kept.sections) {
        kept.bytes += m_queue.front()->Length();
        m_queue.pop_front();
    }
    return kept;
}

bool SectionedDownload::SendNext(const std::shared_ptr<IUpdateProgress>& progress) {
    if (m_queue.empty()) return false;
    std::shared_ptr<Section> section = m_queue.front();
    m_queue.pop_front();
    if (progress) progress->sectionBytes = section->Length();
    section->digests.emplace(section->fragment && !section->fragment->sha256.empty());
    auto handler = std::make_shared<DownloadUpgradeFileHandler>(
        section->request, progress, [this, section](Json::Value&) { OnSectionDone(section); },
        [this, section](int status, const std::string& text) { OnSectionError(section, status, text); });
    Watch(m_client.SendRequest(*section->request, handler, PROGRESS_DOWNLOAD, false));
    return true;
}

void SectionedDownload::Watch(std::shared_ptr<RequestThread> request) {
    std::lock_guard lock(m_requestMutex);
    std::erase_if(m_requests, [](const std::weak_ptr<RequestThread>& sent) { return sent.expired(); });
    m_requests.push_back(std::move(request));
}

void SectionedDownload::Cancel() {
    std::vector<std::shared_ptr<RequestThread>> inFlight;
    {
        std::lock_guard lock(m_requestMutex);
        for (const auto& sent : m_requests) {
            if (auto request = sent.lock()) inFlight.push_back(std::move(request));
        }
    }
    for (const auto& request : inFlight) request->Cancel();
}

bool SectionedDownload::OnSectionReceived(const std::shared_ptr<Section>& section,
                                          const std::shared_ptr<RequestFile>& file,
                                          const std::shared_ptr<RangeController>& range) {
    // The next section continues the same file.
    if (!m_queue.empty()) {
        if (auto next = m_queue.front()->request->GetRangerController()) next->SetRequestFile(file);
    }
    const std::string& bytes = range->GetBuffer();
    const auto& fragment = section->fragment;
    const bool withSha256 = fragment && !fragment->sha256.empty();
    nsUtility::DigestStream& stream =
        section->digests ? *section->digests : section->digests.emplace(withSha256);
    stream.Update(bytes.data(), bytes.size());
    const nsUtility::Digests digests = stream.Finish();
    if (!fragment || nsUtility::DigestsMatch(digests, fragment->hash, fragment->sha256)) {
        // The section is yet to be written: it counts as verified only once it is (OnSectionDone), so a
        // write that fails is retried against this same fragment. Until then the file keeps the sections
        // before it, even when the failed one was the last.
        file->SetInRange(section->remaining >= 1);
        file->SetResume(true);
        return true;
    }
    file->SetInRange(true);
    m_events.OnSectionRefused(*section, bytes, digests);
    return false;
}

void SectionedDownload::OnSectionDone(const std::shared_ptr<Section>& section) {
    m_retryCount = 0;
    ++m_verifiedSections;
    const bool complete = m_queue.empty();
    if (m_resume) {
        // The section is written; a restart may continue after it. The last one finished the download.
        if (complete) {
            m_resume->Forget();
        } else {
            m_resume->Record(m_identity, m_verifiedSections);
        }
    }
    const auto done = section->request->GetRangerController();
    if (complete) {
        if (done) std::string().swap(done->GetBuffer());
    } else if (const auto next = m_queue.front()->request->GetRangerController(); done && next) {
        // One section buffer serves the whole download: its pages stay mapped from section to section.
        next->GetBuffer().swap(done->GetBuffer());
    }
    m_events.OnSectionWritten(*section, complete);
}

void SectionedDownload::OnSectionError(const std::shared_ptr<Section>& section, int status,
                                       const std::string& text) {
    const auto range = section->request->GetRangerController();
    if (m_retryCount < kSectionRetries) {
        ++m_retryCount;
        if (status == REQUEST_CANCELED) {
            m_events.OnSectionFailed(*section, SectionFailure::kCancelled, status, text);
            return;
        }
        range->SetShouldRetry(true);
        m_queue.push_front(section);
        m_events.OnSectionFailed(*section, SectionFailure::kRetrying, status, text);
        return;
    }
    if (auto file = range->GetRequestFile()) {
        file->SetInRange(false);
        // Verified sections stay for a later run to continue after (see DownloadResume).
        file->SetResume(m_verifiedSections > 0);
        RequestStatus finalStatus = static_cast<RequestStatus>(status);
        file->Finalize(finalStatus);
    }
    if (m_resume) m_resume->KeepOnlyWithPartial();
    m_events.OnSectionFailed(*section, SectionFailure::kBudgetSpent, status, text);
}
