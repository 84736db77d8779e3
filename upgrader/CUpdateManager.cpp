#include "CUpdateManager.h"

#include <filesystem>

#include "IUpdateProgress.h"
#include "LogPipe.h"
#include "RequestThread.h"
#include "UpgraderSettings.h"
#include "os/NamedMutex.h"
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
    : m_settings(settings), m_description(&m_client, settings) {}

CUpdateManager::~CUpdateManager() {
    if (m_installTask.valid()) m_installTask.wait();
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
    m_client.Init();
}

int CUpdateManager::LoadDescription() {
    int result = m_description.Load();
    if (result == RemoteUpdateInfo::kClientNotInitialized) {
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
    return policy == Recommend || policy == Force;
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
        request = m_currentRequest;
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
// The sectioned download (Start, BeginDownload and the section callbacks) and the install step plug in
// here. Until they do, a started run ends at once as a failed download, so the host is never left
// waiting.

bool CUpdateManager::Start() {
    {
        std::lock_guard lock(m_stateMutex);
        if (m_state == Running) return true;
        m_state = Running;
    }
    BeginDownload();
    return true;
}

void CUpdateManager::BeginDownload() {
    LogErrorLine("download step not available");
    SetState(Stopped);
    if (auto progress = ProgressSink()) progress->DownloadFinished(-1);
}

void CUpdateManager::OnPackageDownloaded(const std::wstring& /*url*/, const std::wstring& /*file*/,
                                         int /*code*/) {}
