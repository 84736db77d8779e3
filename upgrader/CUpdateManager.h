#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HttpClient.h"
#include "ISectionEvents.h"
#include "PackageVerifier.h"
#include "RemoteUpdateInfo.h"
#include "SectionedDownload.h"
#include "os/NamedMutex.h"

class IUpdateProgress;
class UpgraderSettings;

// How a download attempt ended: the code OnPackageDownloaded receives.
namespace DownloadResult {
inline constexpr int kDownloaded = 0;
inline constexpr int kFailed = 1;
inline constexpr int kStopped = 2;  // cancelled: nothing is reported
}  // namespace DownloadResult

enum class ManagerState : int32_t { Idle = 0, Running = 1, Succeeded = 2, Stopped = 3 };

// The upgrader's work: the update decision, the download from the ordered sources and the install
// step. One per process (GetIns, created on first use, destroyed at exit); tests may build their own.
// Owns the HTTP client, the remote description and the package's SectionedDownload, whose reports it
// turns into the log lines, status records and next steps of the run. The state is read and written under its
// lock; the progress sink is shared, so work that reports after the entry sequence let go of it still reports
// into a live object. The decision runs on the main thread; the download's later steps on HTTP
// workers, one at a time.
class CUpdateManager {
public:
    static CUpdateManager& GetIns();

    explicit CUpdateManager(const UpgraderSettings& settings);  // not owned; outlives this object
    virtual ~CUpdateManager();
    CUpdateManager(const CUpdateManager&) = delete;
    CUpdateManager& operator=(const CUpdateManager&) = delete;

    // Fetches the description (applying the client settings once when the client was not ready) and
    // decides; true when an update is recommended or forced. A failure answers false.
    bool CheckUpdate();
    // True when another program holds the named mutex "Hoistwell".
    bool IsUpgraderRunning();
    // User agent, cookie file, request language and proxy of the HTTP client; then initialises it.
    void ApplyClientSettings();
    // Ends the HTTP client for good: a section request in flight is cancelled and no callback runs after
    // this returns; nothing starts the client again (a description load then fails). Blocks.
    void StopClient();
    // Starts the host client from its install folder (as the registry names it) with "nckup".
    bool LaunchHostClient();

    // ---- Download and install ----
    // Marks the run Running (a second call while Running returns at once), prepares and locks the work
    // folder (another upgrader holding it ends this run as a refusal) and begins the download; the rest of
    // the run happens on HTTP workers and the install task.
    bool Start();
    void BeginDownload();
    // Loads the description of the next source that answers and downloads its package; false when no
    // source is left.
    bool TryNextSource();
    void DownloadPackage(const std::string& url);
    // Plans the sections of the package into `downloadPath` (see SectionedDownload) and starts the first
    // one not yet kept from an earlier run of the same package (see DownloadResume).
    void PrepareSections(const std::string& url, const std::string& downloadPath, int64_t totalSize);
    void DownloadNextSection();
    // The end of every download attempt, with a DownloadResult code.
    virtual void OnPackageDownloaded(const std::wstring& url, const std::wstring& file, int code);
    // Size, file version, publisher signature and MD5 of the downloaded installer.
    bool VerifyPackage(const std::string& path);
    // Updater mode under a description key: the whole pack against the signed description's digests.
    // True without a key.
    bool VerifyUpdaterPack(const std::string& path);
    void RunInstaller();
    void UnpackUpdaterPack();

    // More than 300 MiB free; an unknown free space is not enough.
    static bool IsFreeSpaceEnough(std::optional<uint64_t> freeBytes);
    // "NewUpgrader.zip" in updater mode, else the brand in upper case + "Inst.exe".
    std::string PackageFileName() const;
    // The publishers and roots this installation trusts (default: "HoistwellTrust.json" beside the
    // program); a description key in it makes every description's signature and version checked. Set
    // before CheckUpdate and Start.
    void SetPackageTrust(PackageTrust trust);
    // Waits for the install task, if one was started.
    void WaitForInstallTask();

    void Cancel();
    void SetProgressHandler(std::shared_ptr<IUpdateProgress> progress);
    // A copy of the sink for one report; empty when none is set.
    std::shared_ptr<IUpdateProgress> ProgressSink() const;
    UpdatePolicy GetUpdatePolicy() const { return m_updatePolicy; }
    ManagerState GetState() const;
    void SetState(ManagerState state);

    RemoteUpdateInfo& Description() { return m_description; }
    HttpClient& Client() { return m_client; }
    const UpgraderSettings& Settings() const { return m_settings; }

protected:
    // What the download reports, on HTTP workers: the section diagnostics, the progress and the next step.
    void OnSectionRefused(const Section& section, const std::string& bytes,
                          const nsUtility::Digests& digests);
    void OnSectionDone(const Section& section, bool complete);
    void OnSectionError(const Section& section, SectionFailure failure, int status, const std::string& text);
    // Continues after the sections an earlier run of the same package kept verified.
    void SkipKeptSections(const std::string& url);
    // Checks that the description's fragments cut the package into hashed sections; logs why not.
    bool CheckSectionPlan(int64_t totalSize) const;
    std::string InstallerPathUtf8() const;
    std::string StagedPackagePath() const {
        return SectionedDownload::StagedPackagePath(InstallerPathUtf8());
    }
    // Moves the verified package to the installer path (durably); false when that failed (logged).
    bool PromoteStagedPackage();
    void DiscardStagedPackage();
    // Takes the single-instance lock of this package's files in the work folder for as long as this object
    // lives; false (logged) when another run holds it. A lock that cannot be made does not stop the run.
    bool LockWorkFolder(const std::string& workFolder);
    void StartInstallTask();

    // Load with one retry after applying the client settings when the client was not initialised.
    int LoadDescription();

    const UpgraderSettings& m_settings;  // not owned; outlives this object
    mutable std::mutex m_stateMutex;
    ManagerState m_state = ManagerState::Idle;  // guarded by m_stateMutex
    // Declared before the description, which keeps a pointer to it.
    HttpClient m_client{nullptr, nullptr};
    RemoteUpdateInfo m_description;
    std::wstring m_installerPath;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_clientStopped{false};
    os::NamedMutex m_workFolderLock;  // held from the first Start on
    std::atomic<UpdatePolicy> m_updatePolicy{UpdatePolicy::Other};
    mutable std::mutex m_progressMutex;
    std::shared_ptr<IUpdateProgress> m_progress;  // guarded by m_progressMutex
    std::mutex m_installMutex;
    std::future<void> m_installTask;  // guarded by m_installMutex
    PackageTrust m_trust;

private:
    // Hands the download's reports to the steps above; a member rather than a base, so that the manager's
    // own virtual operations keep their places.
    class SectionEvents final : public ISectionEvents {
    public:
        explicit SectionEvents(CUpdateManager& manager) : m_manager(manager) {}
        void OnSectionRefused(const Section& section, const std::string& bytes,
                              const nsUtility::Digests& digests) override {
            m_manager.OnSectionRefused(section, bytes, digests);
        }
        void OnSectionWritten(const Section& section, bool complete) override {
            m_manager.OnSectionDone(section, complete);
        }
        void OnSectionFailed(const Section& section, SectionFailure failure, int status,
                             const std::string& text) override {
            m_manager.OnSectionError(section, failure, status, text);
        }

    private:
        CUpdateManager& m_manager;  // the owner of this object
    };

    // Declared after the client and the description, which the download's callbacks reach.
    SectionEvents m_sectionEvents;
    SectionedDownload m_download;
};
