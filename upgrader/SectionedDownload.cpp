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
    m_totalSize = totalSize;
    m_packageDigests.reset();
    std::list<std::shared_ptr<Section>> queue;
    int64_t offset = 0;
    int64_t remaining = totalSize;
    for (int32_t index = 0; remaining > 0; ++index) {
        const int64_t length = std::min(sectionSize, remaining);
        remaining -= length;
        const auto fragment =
            static_cast<size_t>(index) < fragments.size() ? fragments[static_cast<size_t>(index)] : nullptr;
        queue.push_back(MakeSection(index, offset, length, remaining, fragment));
        offset += length;
    }
    std::lock_guard lock(m_mutex);
    m_queue = std::move(queue);
    m_cancelled = false;
    m_file.reset();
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
    auto controller = std::make_shared<RangeController>(section->start, section->end, verify);
    section->digests =
        std::make_shared<SectionDigests>(section->fragment && !section->fragment->sha256.empty());
    controller->SetReceiveFunction([digests = section->digests](int64_t at, const char* bytes, size_t size) {
        digests->Receive(at, bytes, size);
    });
    // The written section goes on to the whole package's digests; the storage they are done with comes
    // back for the next section.
    controller->SetWrittenFunction([this](std::string& bytes) {
        if (m_packageDigests) bytes = m_packageDigests->Feed(std::move(bytes));
    });
    request->SetRangeController(std::move(controller));
    section->request = std::move(request);
    return section;
}

SectionedDownload::Kept SectionedDownload::ContinueKept(const PackageIdentity& identity,
                                                        const std::string& controlPath) {
    // The sections go to the HTTP client's temporary file of the staged path (section requests carry no
    // hash of their own); only the finished download is moved onto the staged path.
    m_resume.emplace(controlPath, RequestFile::TemporaryName(m_stagedPath, std::string()));
    m_identity = identity;
    m_verifiedSections = m_resume->KeptSections(m_identity, [this](const std::string& bytes) {
        if (m_packageDigests) m_packageDigests->FeedCopy(bytes);
    });
    // Sections read again but then dropped may have been fed: the package's digests start afresh.
    if (m_verifiedSections == 0 && m_packageDigests) DigestPackage(m_digestSha256, m_digestImage);
    Kept kept;
    std::lock_guard lock(m_mutex);
    for (; kept.sections < m_verifiedSections && !m_queue.empty(); ++kept.sections) {
        kept.bytes += m_queue.front()->Length();
        m_queue.pop_front();
    }
    return kept;
}

void SectionedDownload::DigestPackage(bool withSha256, bool withImage) {
    m_digestSha256 = withSha256;
    m_digestImage = withImage;
    m_packageDigests =
        std::make_unique<PackageDigests>(static_cast<uint64_t>(m_totalSize), withSha256, withImage);
}

std::optional<PackageDigests::Result> SectionedDownload::TakePackageDigests() {
    std::unique_ptr<PackageDigests> digests = std::move(m_packageDigests);
    return digests ? digests->Finish() : std::nullopt;
}

bool SectionedDownload::SendNext(const std::shared_ptr<IUpdateProgress>& progress) {
    {
        std::lock_guard lock(m_mutex);
        m_progress = progress;
    }
    return SendAvailable();
}

bool SectionedDownload::SendAvailable() {
    bool any = false;
    for (;;) {
        Sent sent;
        std::shared_ptr<IUpdateProgress> progress;
        {
            std::lock_guard lock(m_mutex);
            const bool behindAccepted = m_sent.size() == 1 && m_sent.front().accepted;
            if (m_cancelled || m_queue.empty() || !(m_sent.empty() || behindAccepted)) return any;
            sent.attempt = ++m_attempts;
            sent.section = m_queue.front();
            m_queue.pop_front();
            // Every section continues the one file the first opened.
            if (m_file) sent.section->request->GetRangerController()->SetRequestFile(m_file);
            m_sent.push_back(sent);
            progress = m_progress;
        }
        Send(sent, progress);
        any = true;
    }
}

void SectionedDownload::Send(const Sent& sent, const std::shared_ptr<IUpdateProgress>& progress) {
    const auto& section = sent.section;
    const uint64_t attempt = sent.attempt;
    auto handler = std::make_shared<DownloadUpgradeFileHandler>(
        section->request, progress, section->start, section->Length(),
        [this, attempt](Json::Value&) {
            OnOutcome(attempt, Outcome{.written = true, .status = 0, .text = {}});
        },
        [this, attempt](int status, const std::string& text) {
            OnOutcome(attempt, Outcome{.written = false, .status = status, .text = text});
        });
    std::shared_ptr<RequestThread> request =
        m_client.SendRequest(*section->request, handler, PROGRESS_DOWNLOAD, false);
    bool stop = false;
    {
        std::lock_guard lock(m_mutex);
        if (Sent* tracked = FindSent(attempt)) {
            tracked->request = request;
            stop = tracked->withdrawn || m_cancelled;
        }
    }
    // Withdrawn or cancelled while it was being sent: the flag alone would leave it running to its end.
    if (stop && request) request->Cancel();
}

SectionedDownload::Sent* SectionedDownload::FindSent(uint64_t attempt) {
    auto found = std::find_if(m_sent.begin(), m_sent.end(),
                              [attempt](const Sent& sent) { return sent.attempt == attempt; });
    return found == m_sent.end() ? nullptr : &*found;
}

// A section is sent again only once its request before has ended: it is in m_sent at most once.
SectionedDownload::Sent* SectionedDownload::FindSent(const Section* section) {
    auto found = std::find_if(m_sent.begin(), m_sent.end(),
                              [section](const Sent& sent) { return sent.section.get() == section; });
    return found == m_sent.end() ? nullptr : &*found;
}

void SectionedDownload::Cancel() {
    std::vector<std::shared_ptr<RequestThread>> inFlight;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        for (const auto& sent : m_sent) {
            if (auto request = sent.request.lock()) inFlight.push_back(std::move(request));
        }
    }
    m_turnChanged.notify_all();
    for (const auto& request : inFlight) request->Cancel();
}

bool SectionedDownload::OnSectionReceived(const std::shared_ptr<Section>& section,
                                          const std::shared_ptr<RequestFile>& file,
                                          const std::shared_ptr<RangeController>& range) {
    const std::string& bytes = range->GetBuffer();
    const auto& fragment = section->fragment;
    const bool withSha256 = fragment && !fragment->sha256.empty();
    // Digested before the wait: the section before may still be writing.
    const nsUtility::Digests digests = section->digests->Of(bytes, withSha256);
    const bool matches = !fragment || nsUtility::DigestsMatch(digests, fragment->hash, fragment->sha256);
    if (!AwaitTurn(section.get(), file)) return false;
    if (!matches) {
        file->SetInRange(true);
        m_events.OnSectionRefused(*section, bytes, digests);
        return false;
    }
    // The section is yet to be written: it counts as verified only once it is, so a write that fails is
    // retried against this same fragment. Until then the file keeps the sections before it, even when the
    // failed one was the last.
    file->SetInRange(section->remaining >= 1);
    file->SetResume(true);
    {
        std::lock_guard lock(m_mutex);
        if (Sent* sent = FindSent(section.get())) sent->accepted = true;
    }
    SendAvailable();
    return true;
}

bool SectionedDownload::AwaitTurn(const Section* section, const std::shared_ptr<RequestFile>& file) {
    std::unique_lock lock(m_mutex);
    m_file = file;
    m_turnChanged.wait(lock, [this, section] {
        const Sent* sent = FindSent(section);
        return m_cancelled || !sent || sent->withdrawn || (&m_sent.front() == sent && !m_firing);
    });
    const Sent* sent = FindSent(section);
    return !m_cancelled && sent && !sent->withdrawn;
}

void SectionedDownload::OnOutcome(uint64_t attempt, Outcome outcome) {
    {
        std::lock_guard lock(m_mutex);
        Sent* sent = FindSent(attempt);
        // A request reports once; a second report of the same request finds it settled.
        if (!sent || sent->outcome) return;
        if (!outcome.written) sent->accepted = false;
        sent->outcome = std::move(outcome);
        // The thread settling already will come to it.
        if (m_settling) return;
        m_settling = true;
    }
    Settle();
}

void SectionedDownload::Settle() {
    std::vector<std::shared_ptr<RequestThread>> toWithdraw;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_sent.empty() || !m_sent.front().outcome) break;
        const Sent& first = m_sent.front();
        if (!first.outcome->written) {
            // The sections behind a failed one go back to the queue after it, once their requests end.
            bool pending = false;
            for (auto later = std::next(m_sent.begin()); later != m_sent.end(); ++later) {
                if (!later->withdrawn) {
                    later->withdrawn = true;
                    if (auto request = later->request.lock()) toWithdraw.push_back(std::move(request));
                }
                pending = pending || !later->outcome;
            }
            if (pending) break;
        }
        const Sent settled = first;
        m_sent.pop_front();
        if (!settled.outcome->written) {
            // Every section behind it has ended too: back to the queue in file order, before the failed
            // one is decided on (it goes back in front of them, or the attempt ends).
            for (auto later = m_sent.rbegin(); later != m_sent.rend(); ++later) {
                later->section->request->GetRangerController()->SetShouldRetry(true);
                m_queue.push_front(later->section);
            }
            m_sent.clear();
        }
        const Settlement settlement = Decide(settled);
        m_firing = true;
        lock.unlock();
        Carry(settlement, settled);
        lock.lock();
        m_firing = false;
        m_turnChanged.notify_all();
    }
    m_settling = false;
    lock.unlock();
    m_turnChanged.notify_all();
    for (const auto& request : toWithdraw) request->Cancel();
}

SectionedDownload::Settlement SectionedDownload::Decide(const Sent& first) {
    const auto range = first.section->request->GetRangerController();
    if (first.outcome->written) {
        if (first.section->remaining == 0) {
            std::string().swap(range->GetBuffer());
        } else if (!m_queue.empty()) {
            // The storage goes on to the next section not yet sent: two buffers serve the whole download,
            // their pages mapped from section to section.
            m_queue.front()->request->GetRangerController()->GetBuffer().swap(range->GetBuffer());
        }
        return Settlement::kWritten;
    }
    if (m_retryCount >= kSectionRetries) return Settlement::kBudgetSpent;
    ++m_retryCount;
    if (m_cancelled || first.outcome->status == REQUEST_CANCELED) return Settlement::kCancelled;
    range->SetShouldRetry(true);
    m_queue.push_front(first.section);
    return Settlement::kRetrying;
}

void SectionedDownload::Carry(Settlement settlement, const Sent& first) {
    const Section& section = *first.section;
    const Outcome& outcome = *first.outcome;
    switch (settlement) {
        case Settlement::kWritten:
            OnSectionWritten(section);
            return;
        case Settlement::kRetrying:
            m_events.OnSectionFailed(section, SectionFailure::kRetrying, outcome.status, outcome.text);
            return;
        case Settlement::kCancelled:
            m_events.OnSectionFailed(section, SectionFailure::kCancelled, outcome.status, outcome.text);
            return;
        case Settlement::kBudgetSpent:
            OnBudgetSpent(section, outcome);
            return;
    }
}

void SectionedDownload::OnSectionWritten(const Section& section) {
    m_retryCount = 0;
    ++m_verifiedSections;
    const bool complete = section.remaining == 0;
    if (m_resume) {
        // The section is written; a restart may continue after it. The last one finished the download.
        if (complete) {
            m_resume->Forget();
        } else {
            m_resume->Record(m_identity, m_verifiedSections);
        }
    }
    m_events.OnSectionWritten(section, complete);
}

void SectionedDownload::OnBudgetSpent(const Section& section, const Outcome& outcome) {
    // Nothing is in flight any more: the file is this thread's alone.
    if (auto file = section.request->GetRangerController()->GetRequestFile()) {
        file->SetInRange(false);
        // Verified sections stay for a later run to continue after (see DownloadResume).
        file->SetResume(m_verifiedSections > 0);
        RequestStatus finalStatus = static_cast<RequestStatus>(outcome.status);
        file->Finalize(finalStatus);
    }
    if (m_resume) m_resume->KeepOnlyWithPartial();
    m_events.OnSectionFailed(section, SectionFailure::kBudgetSpent, outcome.status, outcome.text);
}
