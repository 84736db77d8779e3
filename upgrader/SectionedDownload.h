#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Digest.h"
#include "DownloadResume.h"
#include "PackageIdentity.h"
#include "RemoteUpdateInfo.h"
#include "UpgraderSettings.h"

class HttpClient;
class HttpHead;
class ISectionEvents;
class IUpdateProgress;
class RangeController;
class RequestFile;
class RequestThread;

// One byte range of a package, checked against one fragment of its description before it is written.
struct Section {
    int32_t index = 0;  // 0 for the package's first bytes
    int64_t start = 0;
    int64_t end = 0;        // inclusive
    int64_t remaining = 0;  // bytes of the package after this section
    // What the bytes must hash to; empty: the section is taken unchecked.
    std::shared_ptr<const UpdateFragment> fragment;
    std::shared_ptr<HttpHead> request;
    // The digests of the bytes received for the request in flight, fed as they come.
    std::optional<nsUtility::DigestStream> digests;

    int64_t Length() const { return end - start + 1; }
};

// The sectioned download of one package into its staged file. It cuts the package into sections, asks
// for them through the HTTP client, checks each against its fragment before it reaches the file, spends
// one retry budget over the whole download (kept across attempts: only an accepted section restores it),
// and records the verified sections so that a later run continues after them (DownloadResume). Sections
// are written strictly in order; each carries its own fragment, request and digests, so a next request
// may be on its way while the one before is checked.
//
// Owns the section queue, the retry budget, the package identity and the resume record; the requests in
// flight are the HTTP client's and are only watched, for Cancel. Reports through ISectionEvents; the
// owner decides when the next section is sent. Threads: Plan, ContinueKept and the first SendNext on the
// thread that starts an attempt; the section callbacks, and SendNext from them, on HTTP workers, one at a
// time; Cancel from any thread. The client and the events must outlive every request sent.
class SectionedDownload {
public:
    SectionedDownload(HttpClient& client, ISectionEvents& events);  // both not owned; outlive this object
    SectionedDownload(const SectionedDownload&) = delete;
    SectionedDownload& operator=(const SectionedDownload&) = delete;

    // Where the package for `installerPath` is downloaded and checked (the name with ".unverified"
    // appended): it reaches the installer path only once verified, so that nothing partial or unverified
    // ever lies where an installer is run from. Its partial file is this name with ".tmp" appended.
    static std::string StagedPackagePath(const std::string& installerPath);
    // The control file of the download for `installerPath`: the name with ".resume" appended.
    static std::string ControlFilePath(const std::string& installerPath);

    // Replaces the queue with the sections of a package of `totalSize` bytes at `url`, `sectionSize`
    // (above 0) bytes each but the last, written to `stagedPath`. Section i is checked against
    // fragments[i]; sections past the end of `fragments` are taken unchecked.
    void Plan(const std::string& url, const std::string& stagedPath, int64_t totalSize, int64_t sectionSize,
              const std::vector<std::shared_ptr<UpdateFragment>>& fragments,
              const UpgraderSettings::SectionLimits& limits);

    struct Kept {
        int32_t sections = 0;
        int64_t bytes = 0;
    };
    // Binds the planned download to `identity` and its control file `controlPath`, and drops from the
    // queue the sections an earlier run of the same package kept verified in the partial file.
    Kept ContinueKept(const PackageIdentity& identity, const std::string& controlPath);

    // Sends the section at the front of the queue, with `progress` (may be empty) as the sink of its
    // progress; false when the queue is empty.
    bool SendNext(const std::shared_ptr<IUpdateProgress>& progress);
    // Cancels the section requests in flight; each then ends as cancelled.
    void Cancel();

private:
    std::shared_ptr<Section> MakeSection(int32_t index, int64_t start, int64_t length, int64_t remaining,
                                         std::shared_ptr<const UpdateFragment> fragment);
    void Watch(std::shared_ptr<RequestThread> request);

    // The section callbacks: the range controller's check, and the handler's success and error.
    bool OnSectionReceived(const std::shared_ptr<Section>& section, const std::shared_ptr<RequestFile>& file,
                           const std::shared_ptr<RangeController>& range);
    void OnSectionDone(const std::shared_ptr<Section>& section);
    void OnSectionError(const std::shared_ptr<Section>& section, int status, const std::string& text);

    HttpClient& m_client;      // not owned; outlives this object
    ISectionEvents& m_events;  // not owned; outlives this object
    std::string m_url;
    std::string m_stagedPath;
    UpgraderSettings::SectionLimits m_limits;
    std::list<std::shared_ptr<Section>> m_queue;
    int32_t m_retryCount = 0;
    // The download attempt in progress, kept across a restart: the package it fetches, how many of its
    // sections from the first on are in the partial file, and the files that keep them.
    PackageIdentity m_identity;
    int32_t m_verifiedSections = 0;
    std::optional<DownloadResume> m_resume;
    std::mutex m_requestMutex;
    // The section requests sent and perhaps in flight, for Cancel. Not owned: the HTTP library owns its
    // requests, and one kept alive here would outlive the library's process-wide tables at exit.
    std::vector<std::weak_ptr<RequestThread>> m_requests;  // guarded by m_requestMutex
};
