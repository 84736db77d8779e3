#include "CUpdateManager.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "Digest.h"
#include "DownloadUpgradeFileHandler.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "IUpdateProgress.h"
#include "InstallStep.h"
#include "LogPipe.h"
#include "RangeController.h"
#include "RequestFile.h"
#include "RequestThread.h"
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

CUpdateManager& CUpdateManager::GetIns() {
    static CUpdateManager instance(UpgraderSettings::Instance());
    return instance;
}

CUpdateManager::CUpdateManager(const UpgraderSettings& settings)
    : m_settings(settings),
      m_description(&m_client, settings),
      m_trust(PackageVerifier::InstalledTrust(os::Paths::FolderOf(os::Paths::ExecutablePath()) +
                                              "/HoistwellTrust.json")) {
    SetPackageTrust(m_trust);
}

void CUpdateManager::SetPackageTrust(PackageTrust trust) {
    m_trust = std::move(trust);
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
    m_clientStopped = true;
    m_client.Uninit();
}

void CUpdateManager::ApplyClientSettings() {
    HttpClient::SetUserAgent(kUserAgent);
    HttpClient::SetRootPath("$$" + m_settings.FileNameBrand() + "$$");
    const int index = m_settings.languageIndex;
    HttpClient::SetLanguage(index >= 0 && index < kLanguageCount ? kLanguages[index] : kLanguages[0]);
    if (!m_settings.proxyServer.empty()) {
        HttpClient::SetProxyServer(os::ToUtf8(m_settings.proxyServer), os::ToUtf8(m_settings.proxyUser),
                                   os::ToUtf8(m_settings.proxyPassword));
    }
    if (!m_trust.tlsCaFile.empty()) {
        HttpSettings::Values values = HttpSettings::Current();
        values.caFile = m_trust.tlsCaFile;
        if (!HttpSettings::Apply(values)) LogErrorLine("TLS CA file not usable: " + m_trust.tlsCaFile);
    }
    m_client.Init();
}

int CUpdateManager::LoadDescription() {
    int result = m_description.Load();
    if (result == RemoteUpdateInfo::kClientNotInitialized && !m_clientStopped) {
        ApplyClientSettings();
        result = m_description.Load();
    }
    return result;
}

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
    std::shared_ptr<RequestThread> request;
    {
        std::lock_guard lock(m_requestMutex);
        request = m_currentRequest.lock();
    }
    if (request) request->Cancel();
}

void CUpdateManager::SetProgressHandler(std::shared_ptr<IUpdateProgress> progress) {
    std::lock_guard lock(m_progressMutex);
    m_progress = std::move(progress);
}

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
constexpr int kSectionRetries = 3;

// The folder whose volume holds `path`: the nearest existing ancestor.
std::string ExistingAncestor(const std::string& path) {
    std::filesystem::path folder(path);
    std::error_code ec;
    while (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        folder = folder.parent_path();
    }
    return folder.empty() ? "/" : folder.string();
}

}  // namespace

bool CUpdateManager::IsFreeSpaceEnough(std::optional<uint64_t> freeBytes) {
    return freeBytes && *freeBytes > kMinFreeBytes;
}

std::string CUpdateManager::PackageFileName() const {
    if (m_settings.isUpdater) return "NewUpgrader.zip";
    std::string name = m_settings.FileNameBrand();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name + "Inst.exe";
}

std::string CUpdateManager::InstallerPathUtf8() const { return os::ToUtf8(m_installerPath); }

std::string CUpdateManager::StagedPackagePath(const std::string& installerPath) {
    return installerPath + ".unverified";
}

bool CUpdateManager::PromoteStagedPackage() {
    // Only renamed: every run begins by deleting the installer path, and the installer runs from the
    // bytes just verified, so flushing the whole package first would only delay it.
    if (os::AtomicFile::MoveIntoPlace(StagedPackagePath(), InstallerPathUtf8(),
                                      os::AtomicFile::Flush::kUnflushed))
        return true;
    LogErrorLine("cannot move the verified package to " + InstallerPathUtf8());
    DiscardStagedPackage();
    return false;
}

void CUpdateManager::DiscardStagedPackage() {
    std::error_code ignored;
    std::filesystem::remove(StagedPackagePath(), ignored);
}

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
    std::filesystem::remove(workFolder + "/" + PackageFileName(), ignored);
    std::filesystem::remove(StagedPackagePath(workFolder + "/" + PackageFileName()), ignored);
    if (auto progress = ProgressSink()) progress->SetDownloadProgress(1);
    BeginDownload();
    return true;
}

bool CUpdateManager::LockWorkFolder(const std::string& workFolder) {
    if (m_workFolderLock.GetStatus() == os::NamedMutex::Status::Acquired) return true;
    // Another upgrader of this brand and mode would share the partial, control and staged files. The lock
    // is named after them rather than kept among them, where the host and cleanups expect nothing else.
    m_workFolderLock =
        os::NamedMutex::Create(os::FromUtf8("HoistwellWork:" + workFolder + "/" + PackageFileName()));
    if (!m_workFolderLock.AlreadyExists()) return true;
    LogErrorLine("work folder in use by another upgrader: " + workFolder);
    return false;
}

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
    m_installerPath = os::FromUtf8(path);
    LogInfoLine("download file path: " + path);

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
    if (!CheckSectionPlan(totalSize)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        OnPackageDownloaded(os::FromUtf8(url), m_installerPath, DownloadResult::kFailed);
        return;
    }
    PrepareSections(url, StagedPackagePath(), totalSize);
    LogInfoLine("start to download installation file.");
}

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
        const int64_t length = std::min(sectionSize, totalSize - offset);
        // Servers may give the last fragment the nominal size too; its section is what remains.
        const bool last = offset + length == totalSize;
        if (fragment->size != length && !(last && fragment->size == sectionSize))
            return refuse("fragment " + std::to_string(fragment->index) + " has size " +
                          std::to_string(fragment->size) + ", its section " + std::to_string(length));
        if (!nsUtility::IsMd5Text(fragment->hash))
            return refuse("fragment " + std::to_string(fragment->index) + " hash is not an MD5 digest");
        if (!fragment->sha256.empty() && !nsUtility::IsSha256Text(fragment->sha256))
            return refuse("fragment " + std::to_string(fragment->index) + " sha256 is not a SHA-256 digest");
        offset += length;
    }
    const std::string& sha256 = m_description.Sha256();
    if (!sha256.empty() && !nsUtility::IsSha256Text(sha256)) return refuse("sha256 is not a SHA-256 digest");
    return true;
}

void CUpdateManager::PrepareSections(const std::string& url, const std::string& downloadPath,
                                     int64_t totalSize) {
    std::error_code ignored;
    std::filesystem::remove(m_installerPath, ignored);
    std::filesystem::remove(downloadPath, ignored);
    m_sectionQueue.clear();
    if (auto progress = ProgressSink()) {
        progress->totalBytes = totalSize;
        progress->doneBytes = 0;
        progress->sectionBytes = 0;
    }
    const auto current = m_description.CurrentFragment();
    const int64_t sectionSize = current ? current->size : 0;
    if (sectionSize <= 0) {
        OnPackageDownloaded(os::FromUtf8(url), m_installerPath, DownloadResult::kFailed);
        return;
    }
    const UpgraderSettings::SectionLimits& limits = m_settings.GetSectionLimits();
    m_packageDigests = NewPackageDigests();
    const auto& fragments = m_description.Fragments();
    int64_t offset = 0;
    int64_t remaining = totalSize;
    while (remaining > 0) {
        const int64_t length = std::min(sectionSize, remaining);
        const int64_t end = offset + length - 1;
        remaining -= length;
        auto section = std::make_shared<HttpHead>(HttpHead::VERB_GET);
        section->m_url = url;
        section->m_downloadPath = downloadPath;
        section->m_bResume = true;
        // Every section fails straight to the retry budget here. The HTTP worker would otherwise retry
        // the first one itself (the others it never retries), three times with pauses, and so hold that
        // section to a limit about four times looser than the rate window and deadline.
        section->m_bAutoRetry = false;
        section->m_bNotifyOnMainThread = false;
        section->m_bHttp2 = false;
        section->m_lowSpeedBytesPerSecond = limits.minBytesPerSecond;
        section->m_lowSpeedSeconds = limits.lowSpeedSeconds;
        section->m_deadlineSeconds = limits.deadlineSeconds;
        const size_t index = m_sectionQueue.size();
        auto digests =
            std::make_shared<SectionDigests>(index < fragments.size() && !fragments[index]->sha256.empty());
        RangeController::VerifyFunction verify = [this, remaining, digests](
                                                     std::shared_ptr<RequestFile> file,
                                                     std::shared_ptr<RangeController> range) {
            return OnSectionReceived(file, range, remaining, *digests);
        };
        auto controller = std::make_shared<RangeController>(offset, end, verify);
        controller->SetReceiveFunction(
            [digests](int64_t at, const char* bytes, size_t size) { digests->Receive(at, bytes, size); });
        // The written section goes on to the whole package's digests; the storage they are done with
        // comes back for the next section.
        controller->SetWrittenFunction([this](std::string& bytes) {
            if (m_packageDigests) bytes = m_packageDigests->Feed(std::move(bytes));
        });
        section->SetRangeController(std::move(controller));
        m_sectionQueue.push_back(std::move(section));
        offset += length;
    }
    SkipKeptSections(url, downloadPath);
    DownloadNextSection();
}

std::string CUpdateManager::ControlFilePath(const std::string& installerPath) {
    return installerPath + ".resume";
}

void CUpdateManager::SkipKeptSections(const std::string& url, const std::string& downloadPath) {
    // The sections go to the HTTP client's temporary file of the download path (section requests carry
    // no hash of their own); only the finished download is moved onto the download path.
    m_resume.emplace(ControlFilePath(InstallerPathUtf8()),
                     RequestFile::TemporaryName(downloadPath, std::string()));
    m_packageIdentity = PackageIdentity::Of(m_description, url);
    PackageDigests* packageDigests = m_packageDigests.get();
    m_verifiedSections = m_resume->KeptSections(
        m_packageIdentity, [packageDigests](const std::string& bytes) { packageDigests->FeedCopy(bytes); });
    if (m_verifiedSections == 0) {
        // Sections read again but then dropped may have been fed: the package's digests start afresh.
        m_packageDigests = NewPackageDigests();
        return;
    }
    auto progress = ProgressSink();
    for (int32_t i = 0; i < m_verifiedSections && !m_sectionQueue.empty(); ++i) {
        const int64_t length = m_sectionQueue.front()->GetRangerController()->GetLength();
        if (progress) progress->doneBytes = progress->doneBytes + length;
        m_sectionQueue.pop_front();
        m_description.AdvanceFragment();
    }
    if (progress && progress->totalBytes > 0) {
        progress->SetDownloadProgress(static_cast<int>(static_cast<double>(progress->doneBytes) /
                                                       static_cast<double>(progress->totalBytes) * 100));
    }
}

void CUpdateManager::DownloadNextSection() {
    if (m_sectionQueue.empty()) return;
    std::shared_ptr<HttpHead> section = m_sectionQueue.front();
    m_sectionQueue.pop_front();
    auto progress = ProgressSink();
    if (progress) progress->sectionBytes = section->GetRangerController()->GetLength();
    auto handler = std::make_shared<DownloadUpgradeFileHandler>(
        section, progress, [this, section](Json::Value&) { OnSectionDone(section); },
        [this, section](int status, const std::string& text) { OnSectionError(section, status, text); });
    auto request = m_client.SendRequest(*section, handler, PROGRESS_DOWNLOAD, false);
    std::lock_guard lock(m_requestMutex);
    m_currentRequest = std::move(request);
}

bool CUpdateManager::OnSectionReceived(const std::shared_ptr<RequestFile>& file,
                                       const std::shared_ptr<RangeController>& range, int64_t remaining,
                                       SectionDigests& sectionDigests) {
    if (!m_sectionQueue.empty()) {
        if (auto next = m_sectionQueue.front()->GetRangerController()) next->SetRequestFile(file);
    }
    const std::string& buffer = range->GetBuffer();
    const auto current = m_description.CurrentFragment();
    const bool withSha256 = current && !current->sha256.empty();
    const nsUtility::Digests digests = sectionDigests.Of(buffer, withSha256);
    const std::string& hash = digests.md5;
    const bool sha256Matches =
        !withSha256 ||
        (!digests.sha256.empty() && nsUtility::EqualsIgnoringCase(digests.sha256, current->sha256));
    if (!current || (!hash.empty() && nsUtility::EqualsIgnoringCase(hash, current->hash) && sha256Matches)) {
        // The section is yet to be written: its fragment is done only once it is (OnSectionDone), so a
        // write that fails is retried against this same fragment. Until then the file keeps the sections
        // before it, even when the failed one was the last.
        file->SetInRange(remaining >= 1);
        file->SetResume(true);
        return true;
    }
    file->SetInRange(true);
    const auto [start, end] = range->GetRange();
    std::string text = "download setup section failed, index:" + std::to_string(current->index) +
                       "actual size:" + std::to_string(buffer.size()) + "download section hash:" + hash +
                       " meta file hash:" + current->hash;
    if (withSha256) text += " section sha256:" + digests.sha256 + " meta file sha256:" + current->sha256;
    for (const auto& fragment : m_description.Fragments()) {
        if (!hash.empty() && nsUtility::EqualsIgnoringCase(hash, fragment->hash)) {
            text += "\n download range error: " + std::to_string(start) + "-" + std::to_string(end);
            break;
        }
    }
    std::cout << text << std::endl;
    if (!m_settings.dumpFolder.empty()) {
        std::ofstream dump(os::ToUtf8(m_settings.dumpFolder) + "/section.txt",
                           std::ios::binary | std::ios::trunc);
        dump.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
    return false;
}

void CUpdateManager::OnSectionDone(const std::shared_ptr<HttpHead>& section) {
    m_description.AdvanceFragment();
    m_retryCount = 0;
    ++m_verifiedSections;
    if (m_resume) {
        // The section is written; a restart may continue after it. The last one finished the download.
        if (m_sectionQueue.empty()) {
            m_resume->Forget();
        } else {
            m_resume->Record(m_packageIdentity, m_verifiedSections);
        }
    }
    if (auto progress = ProgressSink()) {
        progress->doneBytes = progress->doneBytes + progress->sectionBytes;
        const double done = static_cast<double>(progress->doneBytes);
        const double total = static_cast<double>(progress->totalBytes);
        progress->SetDownloadProgress(total > 0 ? static_cast<int>(done / total * 100) : 0);
    }
    const auto done = section->GetRangerController();
    if (m_sectionQueue.empty()) {
        if (done) std::string().swap(done->GetBuffer());
        OnPackageDownloaded(os::FromUtf8(section->m_url), m_installerPath, DownloadResult::kDownloaded);
    } else {
        // One section buffer serves the whole download: its pages stay mapped from section to section.
        const auto next = m_sectionQueue.front()->GetRangerController();
        if (done && next) next->GetBuffer().swap(done->GetBuffer());
        DownloadNextSection();
    }
}

void CUpdateManager::OnSectionError(const std::shared_ptr<HttpHead>& section, int status,
                                    const std::string& text) {
    const auto range = section->GetRangerController();
    if (m_retryCount < kSectionRetries) {
        ++m_retryCount;
        if (status == REQUEST_CANCELED) {
            OnPackageDownloaded(os::FromUtf8(section->m_url), m_installerPath, DownloadResult::kStopped);
            return;
        }
        if (range) {
            range->SetShouldRetry(true);
            const auto [start, end] = range->GetRange();
            LogInfoLine("Retry download... " + std::to_string(start) + " - " + std::to_string(end) +
                        " due to download error");
            m_sectionQueue.push_front(section);
            DownloadNextSection();
            return;
        }
        LogErrorLine("Download section failed [" + std::to_string(status) + "]. Error msg: " + text);
        SetState(ManagerState::Stopped);
        OnPackageDownloaded(os::FromUtf8(section->m_url), m_installerPath, DownloadResult::kFailed);
        return;
    }
    if (range) {
        if (auto file = range->GetRequestFile()) {
            file->SetInRange(false);
            // Verified sections stay for a later run to continue after (see DownloadResume).
            file->SetResume(m_verifiedSections > 0);
            RequestStatus finalStatus = static_cast<RequestStatus>(status);
            file->Finalize(finalStatus);
        }
    }
    if (m_resume) m_resume->KeepOnlyWithPartial();
    LogErrorLine("Retry too many times_download section failed [" + std::to_string(status) +
                 "]. Error msg: " + text);
    SetState(ManagerState::Stopped);
    OnPackageDownloaded(os::FromUtf8(section->m_url), m_installerPath, DownloadResult::kFailed);
}

void CUpdateManager::OnPackageDownloaded(const std::wstring& /*url*/, const std::wstring& /*file*/,
                                         int code) {
    if (code == DownloadResult::kStopped) {
        SetState(ManagerState::Stopped);
        return;
    }
    auto progress = ProgressSink();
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

std::unique_ptr<PackageDigests> CUpdateManager::NewPackageDigests() const {
    // An installer's signature digest is taken as well; an upgrader pack carries none.
    return std::make_unique<PackageDigests>(static_cast<uint64_t>(m_description.TotalSize()),
                                            !m_description.Sha256().empty(), !m_settings.isUpdater);
}

std::optional<PackageDigests::Result> CUpdateManager::TakeStreamedDigests(const std::string& path) {
    std::unique_ptr<PackageDigests> digests = std::move(m_packageDigests);
    if (!digests || path != StagedPackagePath()) return std::nullopt;
    return digests->Finish();
}

bool CUpdateManager::VerifyPackage(const std::string& path) {
    const auto streamed = TakeStreamedDigests(path);
    return RunVerifier(m_description, m_trust, [&](const PackageVerifier& verifier) {
        return verifier.VerifyPackage(path, streamed ? &*streamed : nullptr);
    });
}

bool CUpdateManager::VerifyUpdaterPack(const std::string& path) {
    const auto streamed = TakeStreamedDigests(path);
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
    m_installTask = std::async(std::launch::async, [this] {
        if (m_settings.isUpdater) {
            UnpackUpdaterPack();
        } else {
            RunInstaller();
        }
    });
}

void CUpdateManager::WaitForInstallTask() {
    std::future<void> task;
    {
        std::lock_guard lock(m_installMutex);
        task = std::move(m_installTask);
    }
    if (task.valid()) task.wait();
}

namespace {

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

void CUpdateManager::UnpackUpdaterPack() {
    MakeInstallStep(*this, ProgressSink())
        .UnpackUpdaterPack(InstallerPathUtf8(), m_settings.WorkFolder() + "/NewUpdaterFiles");
}
