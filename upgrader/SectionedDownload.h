#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Digest.h"
#include "DownloadResume.h"
#include "PackageDigests.h"
#include "PackageIdentity.h"
#include "RemoteUpdateInfo.h"
#include "SectionDigests.h"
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
    std::shared_ptr<SectionDigests> digests;

    int64_t Length() const { return end - start + 1; }
};

// The sectioned download of one package into its staged file. It cuts the package into sections, asks
// for them through the HTTP client, checks each against its fragment before it reaches the file, spends
// one retry budget over the whole download (kept across attempts: only an accepted section restores it),
// and records the verified sections so that a later run continues after them (DownloadResume).
//
// The link is kept busy: once a section's bytes have matched its fragment, the next section is asked for
// while the first is written, so at most two sections are held. Sections still reach the file strictly in
// order (a section whose bytes are complete waits for the one before it to settle), and their outcomes are
// settled in file order: a failure of the earlier one withdraws the later, which is asked for again after
// it without counting against the budget.
//
// Owns the section queue, the retry budget, the package identity and the resume record; the requests in
// flight are the HTTP client's and are only watched, for Cancel. Reports through ISectionEvents, one call
// at a time and never under its lock; the owner decides when a failed section is sent again. Threads: Plan,
// DigestPackage and ContinueKept on the thread that starts an attempt, with nothing in flight; SendNext and
// Cancel from any thread. The client and the events must outlive every request sent; Cancel before the
// client stops, since a section waiting for its turn is woken only by its turn or by Cancel.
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

    // Takes the whole package's digests (its MD5, its SHA-256 when `withSha256`, its signature's image
    // digest when `withImage`) from the planned sections as they are written, kept ones first.
    void DigestPackage(bool withSha256, bool withImage);
    // The package's digests once every section of the last plan was written; nullopt otherwise. Taken once.
    std::optional<PackageDigests::Result> TakePackageDigests();

    struct Kept {
        int32_t sections = 0;
        int64_t bytes = 0;
    };
    // Binds the planned download to `identity` and its control file `controlPath`, and drops from the
    // queue the sections an earlier run of the same package kept verified in the partial file.
    Kept ContinueKept(const PackageIdentity& identity, const std::string& controlPath);

    // Sends the section at the front of the queue when none is in flight, with `progress` (may be empty)
    // as the sink of the sections' progress from now on; false when nothing was sent. The sections after
    // it are sent as the ones before them are accepted.
    bool SendNext(const std::shared_ptr<IUpdateProgress>& progress);
    // Cancels the section requests in flight and sends no more until the next Plan; the section that was
    // in flight first then ends as cancelled.
    void Cancel();

private:
    // How a section request ended, as its handler reported it.
    struct Outcome {
        bool written = false;
        int status = 0;
        std::string text;
    };
    // A section sent and not yet settled.
    struct Sent {
        uint64_t attempt = 0;  // tells this request's reports from those of the section's other requests
        std::shared_ptr<Section> section;
        std::weak_ptr<RequestThread> request;  // not owned: the HTTP library owns its requests
        bool accepted = false;                 // its bytes matched its fragment and may be written
        bool withdrawn = false;  // the section before it failed: it goes back to the queue when it ends
        std::optional<Outcome> outcome;
    };
    // What settling the first section sent comes to, done outside the lock.
    enum class Settlement { kWritten, kRetrying, kCancelled, kBudgetSpent };

    std::shared_ptr<Section> MakeSection(int32_t index, int64_t start, int64_t length, int64_t remaining,
                                         std::shared_ptr<const UpdateFragment> fragment);
    // Sends sections while the window allows: one when none is in flight, a second behind an accepted one.
    bool SendAvailable();
    void Send(const Sent& sent, const std::shared_ptr<IUpdateProgress>& progress);
    Sent* FindSent(uint64_t attempt);        // under m_mutex
    Sent* FindSent(const Section* section);  // under m_mutex

    // The section callbacks: the range controller's check, and the handler's outcome.
    bool OnSectionReceived(const std::shared_ptr<Section>& section, const std::shared_ptr<RequestFile>& file,
                           const std::shared_ptr<RangeController>& range);
    // Blocks until `section` is the first unsettled one and nothing is being reported (true), or is
    // withdrawn or the download cancelled (false). Its bytes go to `file`, which later sections continue.
    bool AwaitTurn(const Section* section, const std::shared_ptr<RequestFile>& file);
    void OnOutcome(uint64_t attempt, Outcome outcome);
    // Settles the sections sent, first to last, as far as their outcomes are known.
    void Settle();
    Settlement Decide(const Sent& first);  // under m_mutex
    void Carry(Settlement settlement, const Sent& first);
    void OnSectionWritten(const Section& section);
    void OnBudgetSpent(const Section& section, const Outcome& outcome);

    HttpClient& m_client;      // not owned; outlives this object
    ISectionEvents& m_events;  // not owned; outlives this object
    std::string m_url;
    std::string m_stagedPath;
    UpgraderSettings::SectionLimits m_limits;
    int64_t m_totalSize = 0;
    bool m_digestSha256 = false;
    bool m_digestImage = false;

    std::mutex m_mutex;
    std::condition_variable m_turnChanged;        // m_sent's first, m_firing or m_cancelled changed
    std::list<std::shared_ptr<Section>> m_queue;  // guarded by m_mutex
    std::list<Sent> m_sent;                       // guarded by m_mutex; in file order, at most two
    uint64_t m_attempts = 0;                      // guarded by m_mutex
    bool m_cancelled = false;                     // guarded by m_mutex
    bool m_settling = false;                      // guarded by m_mutex; a thread is in Settle
    bool m_firing = false;                        // guarded by m_mutex; Settle is reporting
    std::shared_ptr<IUpdateProgress> m_progress;  // guarded by m_mutex
    std::shared_ptr<RequestFile> m_file;          // guarded by m_mutex; the sections' shared file

    // Touched only by the thread in Settle (or before anything is sent): the retry budget spent since the
    // last accepted section, and the download attempt in progress, kept across a restart: the package it
    // fetches, how many of its sections from the first on are in the partial file, and the files that
    // keep them.
    int32_t m_retryCount = 0;
    PackageIdentity m_identity;
    int32_t m_verifiedSections = 0;
    std::optional<DownloadResume> m_resume;
    // The digests of the package's bytes written so far, in file order (kept sections first); fed by the
    // section whose turn it is.
    std::unique_ptr<PackageDigests> m_packageDigests;
};
