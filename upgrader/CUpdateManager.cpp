/*
 * Drives one upgrade as a process-wide singleton. It loads the remote description, initializing
 * the HTTP client on demand, and decides the update policy. Start then claims a private, locked
 * work folder and downloads the package in sections, each checked against the description's
 * fragment for its place. The section callbacks lead to OnPackageDownloaded, which verifies the
 * staged package, moves it to the installer path and runs the install step on an async task, or
 * else moves on to the next download source. State, progress sink and install task each sit behind
 * their own mutex, and the destructor stops the client before waiting for that task.
 */
#include "CUpdateManager.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "Digest.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "IUpdateProgress.h"
#include "InstallStep.h"
#include "LogPipe.h"
#include "UpgraderSettings.h"
#include "os/AtomicFile.h"
#include "os/DiskSpace.h"
#include "os/NamedMutex.h"
#include "os/Paths.h"
#include "os/Process.h"
#include "os/Registry.h"
#include "os/Utf8.h"

namespace {

constexpr const char* kUserAgent = "Pinemark/3.9.0.1 (Windows 10 (10.0 Build 19045);Moonfield)";
constexpr const char* kLanguages[] = {"en_US", "ko_KR", "zh_CN", "zh_TW", "ja_JP"};
constexpr int kLanguageCount = static_cast<int>(std::size(kLanguages));

}  // namespace

// A function-local static: built from the settings singleton on the first call (the language makes
// that construction thread-safe), returned by every later call, and destroyed at program exit,
// when the destructor stops the client and waits for the install task.
CUpdateManager& CUpdateManager::GetIns() {
    static CUpdateManager instance(UpgraderSettings::Instance());
    return instance;
}

CUpdateManager::CUpdateManager(const UpgraderSettings& settings)
    : m_settings(settings),
      m_description(&m_client, settings),
      m_trust(PackageVerifier::InstalledTrust(os::Paths::FolderOf(os::Paths::ExecutablePath()) +
                                              "/HoistwellTrust.json")),
      m_sectionEvents(*this),
      m_download(m_client, m_sectionEvents) {
    // Passed by value, so m_trust is copied before being moved back into itself; routing the
    // initial trust through here gives the description verifier the same setup a later call would.
    SetPackageTrust(m_trust);
}

void CUpdateManager::SetPackageTrust(PackageTrust trust) {
    m_trust = std::move(trust);
    // Without a named description key, the verifier is default-constructed and the key, refusal
    // and work folder are not passed.
    if (!m_trust.descriptionKeyNamed) {
        m_description.SetVerifier(DescriptionVerifier());
        return;
    }
    // A refused trust file refuses the descriptions too: the key it names is not to be relied on.
    m_description.SetVerifier(
        DescriptionVerifier(m_trust.descriptionKey, m_trust.refusal, m_settings.WorkFolder()));
}

CUpdateManager::~CUpdateManager() {
    // Section requests call back into the members below: no request may outlive them.
    StopClient();
    WaitForInstallTask();
}

void CUpdateManager::StopClient() {
    // Set first, so that LoadDescription no longer re-initializes the client once it has been
    // stopped.
    m_clientStopped = true;
    // A section waiting for its turn to be written is woken by the cancel; the client's own stop would
    // wait for it.
    m_download.Cancel();
    m_client.Uninit();
}

// Fills the process-wide HttpClient settings and only then calls Init; reached from
// LoadDescription only when a load reports the client as not initialized.
void CUpdateManager::ApplyClientSettings() {
    HttpClient::SetUserAgent(kUserAgent);
    HttpClient::SetRootPath("$$" + m_settings.FileNameBrand() + "$$");
    const int index = m_settings.languageIndex;
    // Any index outside 0..kLanguageCount-1 (for example -1, or 5 with the five listed) falls back
    // to the first language.
    HttpClient::SetLanguage(index >= 0 && index < kLanguageCount ? kLanguages[index] : kLanguages[0]);
    if (!m_settings.proxyServer.empty()) {
        HttpClient::SetProxyServer(os::ToUtf8(m_settings.proxyServer), os::ToUtf8(m_settings.proxyUser),
                                   os::ToUtf8(m_settings.proxyPassword));
    }
    // The TLS CA file from the trust file replaces only caFile in the current values; when Apply
    // refuses it, the failure is logged and the client is initialized anyway.
    if (!m_trust.tlsCaFile.empty()) {
        HttpSettings::Values values = HttpSettings::Current();
        values.caFile = m_trust.tlsCaFile;
        if (!HttpSettings::Apply(values)) LogErrorLine("TLS CA file not usable: " + m_trust.tlsCaFile);
    }
    m_client.Init();
}

// The retry happens at most once: only the not-initialized result triggers it, and only while the
// client has not been stopped; every other result is returned as it came.
int CUpdateManager::LoadDescription() {
    int result = m_description.Load();
    if (result == RemoteUpdateInfo::kClientNotInitialized && !m_clientStopped) {
        ApplyClientSettings();
        result = m_description.Load();
    }
    return result;
}

// No policy is decided or stored unless the description loaded; an update is wanted only for
// Recommend or Force.
bool CUpdateManager::CheckUpdate() {
    if (LoadDescription() != RemoteUpdateInfo::kLoaded) return false;
    const UpdatePolicy policy = m_description.DecidePolicy(os::ToUtf8(m_settings.version));
    m_updatePolicy = policy;
    LogInfoLine("CheckUpdate result : " + std::to_string(static_cast<int>(policy)));
    return policy == UpdatePolicy::Recommend || policy == UpdatePolicy::Force;
}

bool CUpdateManager::IsUpgraderRunning() {
    // Held only for the test; another program that holds it marks an upgrade in progress.
    return os::NamedMutex::Create(L"Hoistwell").AlreadyExists();
}

// Returns false when the registry value is missing or empty or the program is not a regular file;
// otherwise the result is whether the detached spawn produced a valid process.
bool CUpdateManager::LaunchHostClient() {
    const auto folder = os::Registry::Default().ReadString(
        m_settings.registryRoot, m_settings.hostRegistryPath, m_settings.installFolderValueName);
    if (!folder || folder->empty()) return false;
    const std::string program = os::ToUtf8(*folder) + "/" + os::ToUtf8(m_settings.hostProgramFile);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) return false;
    os::SpawnOptions options;
    options.detached = true;
    return os::Process::Spawn(program, {"nckup"}, options).IsValid();
}

void CUpdateManager::Cancel() {
    m_cancel = true;
    m_download.Cancel();
}

void CUpdateManager::SetProgressHandler(std::shared_ptr<IUpdateProgress> progress) {
    std::lock_guard lock(m_progressMutex);
    m_progress = std::move(progress);
}

// The sink is copied out under the lock, so callers use it without holding the lock, and a handler
// replaced meanwhile stays alive for the caller holding the copy.
std::shared_ptr<IUpdateProgress> CUpdateManager::ProgressSink() const {
    std::lock_guard lock(m_progressMutex);
    return m_progress;
}

ManagerState CUpdateManager::GetState() const {
    std::lock_guard lock(m_stateMutex);
    return m_state;
}

void CUpdateManager::SetState(ManagerState state) {
    std::lock_guard lock(m_stateMutex);
    m_state = state;
}

// ---- Download and install ----

namespace {

constexpr uint64_t kMinFreeBytes = 314572800;  // 300 MiB
// A section is held in memory whole before it is verified; a description may not ask for more.
constexpr int64_t kMaxSectionBytes = int64_t{64} << 20;

// The folder whose volume holds `path`: the nearest existing ancestor.
std::string ExistingAncestor(const std::string& path) {
    std::filesystem::path folder(path);
    std::error_code ec;
    // Climbs parent by parent until something exists; for example "C:/w/tmp/x.exe" with only
    // "C:/w" present yields "C:/w". An error from exists counts as absent, and a relative path
    // that runs out gives "/".
    while (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        folder = folder.parent_path();
    }
    return folder.empty() ? "/" : folder.string();
}

}  // namespace

bool CUpdateManager::IsFreeSpaceEnough(std::optional<uint64_t> freeBytes) {
    // Strictly greater than the minimum; an unknown free size counts as not enough.
    return freeBytes && *freeBytes > kMinFreeBytes;
}

std::string CUpdateManager::PackageFileName() const {
    // An upgrader fetches a fixed zip name; otherwise the brand is uppercased byte by byte, so
    // brand "abc" gives "ABCInst.exe". The unsigned char cast keeps toupper defined for bytes
    // above 127.
    if (m_settings.isUpdater) return "NewUpgrader.zip";
    std::string name = m_settings.FileNameBrand();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name + "Inst.exe";
}

std::string CUpdateManager::InstallerPathUtf8() const { return os::ToUtf8(m_installerPath); }

bool CUpdateManager::PromoteStagedPackage() {
    // Only renamed: every run begins by deleting the installer path, and the installer runs from the
    // bytes just verified, so flushing the whole package first would only delay it.
    if (os::AtomicFile::MoveIntoPlace(StagedPackagePath(), InstallerPathUtf8(),
                                      os::AtomicFile::Flush::kUnflushed))
        return true;
    // A package that cannot be moved into place is deleted rather than left staged, and the caller
    // reports the install as failed.
    LogErrorLine("cannot move the verified package to " + InstallerPathUtf8());
    DiscardStagedPackage();
    return false;
}

void CUpdateManager::DiscardStagedPackage() {
    std::error_code ignored;
    std::filesystem::remove(StagedPackagePath(), ignored);
}

// Marking Running under the lock makes a second call during a run return at once. Every path
// returns true; failures are reported only through the Stopped state and
// DownloadFinished(kFailed).
bool CUpdateManager::Start() {
    {
        std::lock_guard lock(m_stateMutex);
        if (m_state == ManagerState::Running) return true;
        m_state = ManagerState::Running;
    }
    // The work folder sits in the shared temporary folder: it must be ours alone, so that nobody else
    // can place or swap the file that is later run.
    const std::string workFolder = m_settings.WorkFolder();
    if (!os::Paths::EnsurePrivateFolder(workFolder)) {
        LogErrorLine("work folder unusable: " + workFolder);
        SetState(ManagerState::Stopped);
        if (auto progress = ProgressSink()) progress->DownloadFinished(InstallResult::kFailed);
        return true;
    }
    if (!LockWorkFolder(workFolder)) {
        SetState(ManagerState::Stopped);
        if (auto progress = ProgressSink()) progress->DownloadFinished(InstallResult::kFailed);
        return true;
    }
    // What a run that ended abruptly left: a package, verified or not, is downloaded afresh.
    std::error_code ignored;
    // Only the installer and its staged file are removed here; the files that SkipKeptSections
    // resumes from are not touched.
    std::filesystem::remove(workFolder + "/" + PackageFileName(), ignored);
    std::filesystem::remove(SectionedDownload::StagedPackagePath(workFolder + "/" + PackageFileName()),
                            ignored);
    if (auto progress = ProgressSink()) progress->SetDownloadProgress(1);
    BeginDownload();
    return true;
}

bool CUpdateManager::LockWorkFolder(const std::string& workFolder) {
    // A lock this object already holds is kept, so a later Start does not create the name again.
    if (m_workFolderLock.GetStatus() == os::NamedMutex::Status::Acquired) return true;
    // Another upgrader of this brand and mode would share the partial, control and staged files. The lock
    // is named after them rather than kept among them, where the host and cleanups expect nothing else.
    m_workFolderLock =
        os::NamedMutex::Create(os::FromUtf8("HoistwellWork:" + workFolder + "/" + PackageFileName()));
    // A name that already existed means another process holds it, and this run is refused.
    if (!m_workFolderLock.AlreadyExists()) return true;
    LogErrorLine("work folder in use by another upgrader: " + workFolder);
    return false;
}

// The source index moves past the source taken even on success, so TryNextSource begins with the
// following one; a load failure is reported as a failed download with whatever installer path is
// set.
void CUpdateManager::BeginDownload() {
    if (!m_description.IsParsed() && LoadDescription() != RemoteUpdateInfo::kLoaded) {
        m_description.SetSourceIndex(m_description.SourceIndex() + 1);
        OnPackageDownloaded(L"", L"", DownloadResult::kFailed);
        return;
    }
    const auto source = m_description.CurrentSource();
    const std::string url = source ? source->appUrl : std::string();
    m_description.SetSourceIndex(m_description.SourceIndex() + 1);
    DownloadPackage(url);
}

// Stops at the first missing source or one without an app URL. A source whose description does not
// load is skipped by advancing the index. True means a new download was started.
bool CUpdateManager::TryNextSource() {
    for (;;) {
        const auto source = m_description.CurrentSource();
        if (!source || source->appUrl.empty()) return false;
        if (LoadDescription() != RemoteUpdateInfo::kLoaded) {
            m_description.SetSourceIndex(m_description.SourceIndex() + 1);
            continue;
        }
        LogInfoLine("use backup download success url is " + source->appUrl);
        m_description.SetSourceIndex(m_description.SourceIndex() + 1);
        if (auto progress = ProgressSink()) progress->SetDownloadProgress(1);
        DownloadPackage(source->appUrl);
        return true;
    }
}

void CUpdateManager::DownloadPackage(const std::string& url) {
    const std::string path = m_settings.WorkFolder() + "/" + PackageFileName();
    // Set before any check, so OnPackageDownloaded sees a non-empty installer path for every
    // outcome from here on.
    m_installerPath = os::FromUtf8(path);
    LogInfoLine("download file path: " + path);

    // The package file does not exist yet, so free space is measured on the volume of its nearest
    // existing folder.
    const auto freeBytes = os::DiskSpace::FreeBytes(ExistingAncestor(path));
    if (!IsFreeSpaceEnough(freeBytes)) {
        LogErrorLine("space is not enough");
        SetState(ManagerState::Stopped);
        if (auto progress = ProgressSink()) progress->InstallFinished(InstallResult::kNoSpace);
        return;
    }
    const int64_t totalSize = m_description.TotalSize();
    if (totalSize <= 0) {
        LogErrorLine("Total size is null.");
        SetState(ManagerState::Stopped);
        if (auto progress = ProgressSink()) progress->InstallFinished(InstallResult::kRefused);
        return;
    }
    // A refused plan is reported as a failed download, which leads OnPackageDownloaded to try the
    // next source.
    if (!CheckSectionPlan(totalSize)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        OnPackageDownloaded(os::FromUtf8(url), m_installerPath, DownloadResult::kFailed);
        return;
    }
    PrepareSections(url, StagedPackagePath(), totalSize);
    LogInfoLine("start to download installation file.");
}

// Worked example: total 250 bytes and a current fragment of 100 give (250+99)/100 = 3 sections of
// 100, 100 and 50, so exactly 3 fragments are needed; the last may state 50 or 100. All fragments
// are counted, not only those from the current one on.
bool CUpdateManager::CheckSectionPlan(int64_t totalSize) const {
    const auto& fragments = m_description.Fragments();
    const auto current = m_description.CurrentFragment();
    const int64_t sectionSize = current ? current->size : 0;
    auto refuse = [](const std::string& why) {
        LogErrorLine("download description refused: " + why);
        return false;
    };
    if (fragments.empty() || !current) return refuse("no fragments");
    if (sectionSize <= 0 || sectionSize > kMaxSectionBytes)
        return refuse("fragment size " + std::to_string(sectionSize) + " out of range");
    // Every section is checked against the fragment of the same place: the fragments must describe
    // exactly the sections the package is cut into.
    const int64_t sectionCount = (totalSize + sectionSize - 1) / sectionSize;
    if (static_cast<int64_t>(fragments.size()) != sectionCount)
        return refuse(std::to_string(fragments.size()) + " fragments for " + std::to_string(sectionCount) +
                      " sections of " + std::to_string(totalSize) + " bytes");
    int64_t offset = 0;
    for (const auto& fragment : fragments) {
        // min() makes the final section the remainder: at offset 200 of 250 the length is 50.
        const int64_t length = std::min(sectionSize, totalSize - offset);
        // Servers may give the last fragment the nominal size too; its section is what remains.
        const bool last = offset + length == totalSize;
        if (fragment->size != length && !(last && fragment->size == sectionSize))
            return refuse("fragment " + std::to_string(fragment->index) + " has size " +
                          std::to_string(fragment->size) + ", its section " + std::to_string(length));
        // An MD5 text is required for every fragment; a SHA-256 is optional, but must be well
        // formed when present.
        if (!nsUtility::IsMd5Text(fragment->hash))
            return refuse("fragment " + std::to_string(fragment->index) + " hash is not an MD5 digest");
        if (!fragment->sha256.empty() && !nsUtility::IsSha256Text(fragment->sha256))
            return refuse("fragment " + std::to_string(fragment->index) + " sha256 is not a SHA-256 digest");
        offset += length;
    }
    const std::string& sha256 = m_description.Sha256();
    // The package-wide SHA-256 follows the same rule: optional, but well formed when given.
    if (!sha256.empty() && !nsUtility::IsSha256Text(sha256)) return refuse("sha256 is not a SHA-256 digest");
    return true;
}

void CUpdateManager::PrepareSections(const std::string& url, const std::string& downloadPath,
                                     int64_t totalSize) {
    std::error_code ignored;
    std::filesystem::remove(m_installerPath, ignored);
    std::filesystem::remove(downloadPath, ignored);
    // The byte counters restart at zero; SkipKeptSections adds the bytes of kept sections back
    // before the first send.
    if (auto progress = ProgressSink()) {
        progress->totalBytes = totalSize;
        progress->doneBytes = 0;
    }
    const auto current = m_description.CurrentFragment();
    const int64_t sectionSize = current ? current->size : 0;
    if (sectionSize <= 0) {
        OnPackageDownloaded(os::FromUtf8(url), m_installerPath, DownloadResult::kFailed);
        return;
    }
    // Section i is checked against the i-th fragment from the current one.
    const auto& fragments = m_description.Fragments();
    // The plan starts at the current fragment, so fragments already passed are not sent again.
    const std::vector<std::shared_ptr<UpdateFragment>> ahead(
        std::find(fragments.begin(), fragments.end(), current), fragments.end());
    m_download.Plan(url, downloadPath, totalSize, sectionSize, ahead, m_settings.GetSectionLimits());
    // An installer's signature digest is taken as well; an upgrader pack carries none.
    m_download.DigestPackage(!m_description.Sha256().empty(), !m_settings.isUpdater);
    // Runs before the first send, so that the fragment cursor and the progress already count the
    // sections that are kept.
    SkipKeptSections(url);
    DownloadNextSection();
}

void CUpdateManager::SkipKeptSections(const std::string& url) {
    // Kept sections are looked up under the identity of this description and URL, with the control
    // file that belongs to the installer path.
    const SectionedDownload::Kept kept = m_download.ContinueKept(
        PackageIdentity::Of(m_description, url), SectionedDownload::ControlFilePath(InstallerPathUtf8()));
    if (kept.sections == 0) return;
    for (int32_t i = 0; i < kept.sections; ++i) m_description.AdvanceFragment();
    auto progress = ProgressSink();
    if (!progress) return;
    // Example: 2 kept sections of 100 bytes out of 250 set doneBytes to 200 and the progress to
    // 200/250*100 = 80.
    progress->doneBytes = progress->doneBytes + kept.bytes;
    if (progress->totalBytes > 0) {
        progress->SetDownloadProgress(static_cast<int>(static_cast<double>(progress->doneBytes) /
                                                       static_cast<double>(progress->totalBytes) * 100));
    }
}

void CUpdateManager::DownloadNextSection() { m_download.SendNext(ProgressSink()); }

void CUpdateManager::OnSectionRefused(const Section& section, const std::string& bytes,
                                      const nsUtility::Digests& digests) {
    const auto& fragment = section.fragment;
    std::string text = "download setup section failed, index:" + std::to_string(fragment->index) +
                       "actual size:" + std::to_string(bytes.size()) +
                       "download section hash:" + digests.md5 + " meta file hash:" + fragment->hash;
    if (!fragment->sha256.empty())
        text += " section sha256:" + digests.sha256 + " meta file sha256:" + fragment->sha256;
    // A section whose MD5 equals another fragment's hash (case ignored) holds bytes from a
    // different place, so its start-end range is logged; an empty MD5 never matches.
    for (const auto& other : m_description.Fragments()) {
        if (!digests.md5.empty() && nsUtility::EqualsIgnoringCase(digests.md5, other->hash)) {
            text += "\n download range error: " + std::to_string(section.start) + "-" +
                    std::to_string(section.end);
            break;
        }
    }
    std::cout << text << std::endl;
    // Each refused section overwrites the same dump file, so only the latest refusal's bytes are
    // kept.
    if (!m_settings.dumpFolder.empty()) {
        std::ofstream dump(os::ToUtf8(m_settings.dumpFolder) + "/section.txt",
                           std::ios::binary | std::ios::trunc);
        dump.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

void CUpdateManager::OnSectionDone(const Section& section, bool complete) {
    // The fragment cursor advances once per finished section, keeping it in step with the next
    // section to be sent.
    m_description.AdvanceFragment();
    if (auto progress = ProgressSink()) {
        progress->doneBytes = progress->doneBytes + section.Length();
        const double done = static_cast<double>(progress->doneBytes);
        const double total = static_cast<double>(progress->totalBytes);
        // Example: doneBytes 150 of 250 gives 60; an unknown total shows 0 rather than dividing by
        // zero.
        progress->SetDownloadProgress(total > 0 ? static_cast<int>(done / total * 100) : 0);
    }
    if (complete) {
        OnPackageDownloaded(os::FromUtf8(section.request->m_url), m_installerPath,
                            DownloadResult::kDownloaded);
    } else {
        DownloadNextSection();
    }
}

void CUpdateManager::OnSectionError(const Section& section, SectionFailure failure, int status,
                                    const std::string& text) {
    const std::wstring url = os::FromUtf8(section.request->m_url);
    switch (failure) {
        // A cancel ends as kStopped: the state becomes Stopped and the sink gets no report.
        case SectionFailure::kCancelled:
            OnPackageDownloaded(url, m_installerPath, DownloadResult::kStopped);
            return;
        case SectionFailure::kRetrying:
            LogInfoLine("Retry download... " + std::to_string(section.start) + " - " +
                        std::to_string(section.end) + " due to download error");
            DownloadNextSection();
            return;
        // State is set to Stopped before the failure is handled, although that handling may still
        // start the next source.
        case SectionFailure::kBudgetSpent:
            LogErrorLine("Retry too many times_download section failed [" + std::to_string(status) +
                         "]. Error msg: " + text);
            SetState(ManagerState::Stopped);
            OnPackageDownloaded(url, m_installerPath, DownloadResult::kFailed);
            return;
    }
}

void CUpdateManager::OnPackageDownloaded(const std::wstring& /*url*/, const std::wstring& /*file*/,
                                         int code) {
    // A stopped download ends here, before any verification, cleanup or source change.
    if (code == DownloadResult::kStopped) {
        SetState(ManagerState::Stopped);
        return;
    }
    auto progress = ProgressSink();
    // A complete download is reported as finished before its verification, which may still refuse
    // it.
    if (code == DownloadResult::kDownloaded && progress) {
        progress->DownloadFinished(InstallResult::kSucceeded);
        progress->SetInstallProgress(1);
    }
    if (m_installerPath.empty()) {
        if (!TryNextSource()) {
            SetState(ManagerState::Stopped);
            if (progress) progress->DownloadFinished(InstallResult::kFailed);
        }
        LogErrorLine("download error version file failed ,strExePath is empty");
        return;
    }
    // An upgrader pack is verified only once complete; for an installer, VerifyPackage runs for
    // every code that reaches this point.
    const bool refused = m_settings.isUpdater
                             ? code == DownloadResult::kDownloaded && !VerifyUpdaterPack(StagedPackagePath())
                             : !VerifyPackage(StagedPackagePath());
    if (refused) {
        DiscardStagedPackage();
        if (!TryNextSource()) {
            SetState(ManagerState::Stopped);
            if (progress) progress->InstallFinished(InstallResult::kRefused);
        }
        return;
    }
    if (code == DownloadResult::kFailed) {
        DiscardStagedPackage();
        if (!TryNextSource()) {
            SetState(ManagerState::Stopped);
            if (progress) progress->InstallFinished(InstallResult::kFailed);
        }
        return;
    }
    // Codes other than downloaded and failed end here without a state change.
    if (code != DownloadResult::kDownloaded) return;
    if (!PromoteStagedPackage()) {
        SetState(ManagerState::Stopped);
        if (progress) progress->InstallFinished(InstallResult::kFailed);
        return;
    }
    StartInstallTask();
}

namespace {

// Runs `check` with a verifier of the description's expectations and this installation's trust.
bool RunVerifier(const RemoteUpdateInfo& description, const PackageTrust& trust,
                 const std::function<bool(const PackageVerifier&)>& check) {
    // A verifier is built for each check from the description's size, verification, hash and
    // SHA-256; its log lines go both to the log pipe and to standard output.
    const os::Registry registry = os::Registry::Default();
    const PackageVerifier verifier(
        {description.TotalSize(), description.Verification(), description.Hash(), description.Sha256()},
        trust, registry,
        [](int level, std::string_view text) { LogPipe::Instance().WriteLogLine(level, text); }, std::cout);
    const bool verified = check(verifier);
    // The check runs on a worker of the HTTP pool, which lives until the very end of the process; its
    // OpenSSL thread state is released now rather than never.
    OPENSSL_thread_stop();
    return verified;
}

}  // namespace

std::optional<PackageDigests::Result> CUpdateManager::TakeStreamedDigests(const std::string& path) {
    // The digests are always taken out of the download, so none remain for a later check, but they
    // are used only for the staged path.
    std::optional<PackageDigests::Result> digests = m_download.TakePackageDigests();
    if (path != StagedPackagePath()) return std::nullopt;
    return digests;
}

bool CUpdateManager::VerifyPackage(const std::string& path) {
    const auto streamed = TakeStreamedDigests(path);
    return RunVerifier(m_description, m_trust, [&](const PackageVerifier& verifier) {
        // Without streamed digests the verifier gets a null pointer instead.
        return verifier.VerifyPackage(path, streamed ? &*streamed : nullptr);
    });
}

bool CUpdateManager::VerifyUpdaterPack(const std::string& path) {
    const auto streamed = TakeStreamedDigests(path);
    // The digests are taken before this early return, so a pack the description does not require
    // to be verified leaves none behind.
    if (!m_description.Verifier().IsRequired()) return true;
    // The fragment digests came from the signed description; the whole file is held to its digests as
    // well, so that no section boundary or resumed piece escapes them.
    return RunVerifier(m_description, m_trust, [&](const PackageVerifier& verifier) {
        return verifier.VerifyPackDigests(path, streamed ? &*streamed : nullptr);
    });
}

void CUpdateManager::StartInstallTask() {
    // Under the lock, so that the destructor (which may run as soon as the task has reported) sees the
    // future only once it is stored.
    std::lock_guard lock(m_installMutex);
    // launch::async starts a new thread. A future from std::async blocks in its destructor, so
    // overwriting one whose task is still running waits for that task here, under the lock.
    m_installTask = std::async(std::launch::async, [this] {
        if (m_settings.isUpdater) {
            UnpackUpdaterPack();
        } else {
            RunInstaller();
        }
    });
}

// The future is moved out under the lock and waited on outside it; a second call finds no valid
// future and returns at once.
void CUpdateManager::WaitForInstallTask() {
    std::future<void> task;
    {
        std::lock_guard lock(m_installMutex);
        task = std::move(m_installTask);
    }
    if (task.valid()) task.wait();
}

namespace {

// The report callback sets Succeeded or Stopped; it captures the manager by reference, which holds
// because the destructor waits for the install task.
InstallStep MakeInstallStep(CUpdateManager& manager, std::shared_ptr<IUpdateProgress> progress) {
    return InstallStep(
        std::move(progress),
        [](int level, std::string_view text) { LogPipe::Instance().WriteLogLine(level, text); },
        [&manager](bool succeeded) {
            manager.SetState(succeeded ? ManagerState::Succeeded : ManagerState::Stopped);
        },
        std::cout);
}

}  // namespace

void CUpdateManager::RunInstaller() {
    MakeInstallStep(*this, ProgressSink()).RunInstaller(InstallerPathUtf8());
}

// The pack is unpacked into NewUpdaterFiles inside the work folder, next to the downloaded zip.
void CUpdateManager::UnpackUpdaterPack() {
    MakeInstallStep(*this, ProgressSink())
        .UnpackUpdaterPack(InstallerPathUtf8(), m_settings.WorkFolder() + "/NewUpdaterFiles");
}
