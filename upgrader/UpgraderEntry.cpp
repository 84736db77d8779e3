#include "UpgraderEntry.h"

#include <memory>

#include "CUpdateManager.h"
#include "IUpdateProgress.h"
#include "InstantanceMutex.h"
#include "LogPipe.h"
#include "ProgressHandler.h"
#include "UpgradeController.h"
#include "UpgradeParameters.h"
#include "UpgraderSettings.h"
#include "os/Utf8.h"

namespace {

// Whether the run may start; a refusal is reported on both pipes before this answers false.
bool MayStart(CUpdateManager& manager, ProgressHandler& progress, const UpgraderSettings& settings) {
    if (settings.isUpdater) {
        if (!settings.downloadInfoUrl.empty() && !settings.downloadUrl.empty()) return true;
        progress.DownloadFinished(InstallResult::kFailed);
        LogErrorLine("Updater url empty!");
        return false;
    }
    const bool offered = manager.CheckUpdate() || !settings.downloadInfoUrl.empty();
    if (offered && !manager.IsUpgraderRunning()) return true;
    progress.DownloadFinished(InstallResult::kFailed);
    LogErrorLine("Local AppVer : " + os::ToUtf8(settings.version) + "\nDownloadInfoUrl : " +
                 settings.downloadInfoUrl + " .\nNo package to download or Upgrader is running?");
    return false;
}

}  // namespace

int UpgraderEntry::Run(const std::vector<std::string>& args) {
    UpgraderSettings& settings = UpgraderSettings::Instance();
    settings.Fill(UpgradeParameters::FromCommandLine(args));
    // The first line opens the log pipe, whose name needs the brand filled just above.
    LogInfoLine("Upgrader start running.");

    // Whichever way the run ends, the client's threads end before Run returns, not while the process's
    // static objects are being destroyed under them.
    struct ClientStop {
        ~ClientStop() {
            CUpdateManager& manager = CUpdateManager::GetIns();
            manager.WaitForInstallTask();
            manager.StopClient();
        }
    } clientStop;
    UpgradeController controller;
    auto progress = std::make_shared<ProgressHandler>(settings.brand);
    if (!MayStart(CUpdateManager::GetIns(), *progress, settings)) return 0;

    InstantanceMutex running(L"VelmoHoistwell");
    controller.SetProgressHandler(progress);
    LogInfoLine("StartUpgrade");
    controller.StartUpgrade();

    progress->WaitForDownloadOrInstallFinished();
    LogInfoLine("download finished .");
    progress->WaitForInstallFinished();
    LogInfoLine("install finished .");

    // Work that still runs (the host may have gone first) keeps its own reference to the handler; the
    // status pipe closes when the last report has been made.
    controller.SetProgressHandler(nullptr);
    return 0;
}
