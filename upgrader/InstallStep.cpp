/*
 * Ends an update in one of two ways. It either starts the host installer through the shell
 * launcher and waits for it to exit, or it unpacks the upgrader pack with PackUnpacker. Either
 * path reports InstallFinished on the progress sink when one is set. The installer path also
 * reports its outcome through setOutcome, except when the exit code was read but no sink is set.
 */
#include "InstallStep.h"

#include <optional>
#include <ostream>
#include <utility>

#include "IUpdateProgress.h"
#include "PackUnpacker.h"
#include "os/ShellLauncher.h"

namespace {

constexpr int kErrorLevel = 3;
constexpr int kInfoLevel = 5;

}  // namespace

InstallStep::InstallStep(std::shared_ptr<IUpdateProgress> progress, LogLineFn log,
                         std::function<void(bool)> setOutcome, std::ostream& out)
    : m_progress(std::move(progress)),
      m_log(std::move(log)),
      m_setOutcome(std::move(setOutcome)),
      m_out(out) {}

void InstallStep::InstallerFailed() {
    m_setOutcome(false);
    m_log(kErrorLevel, "execute installation fail");
    if (m_progress) {
        m_progress->InstallFinished(InstallResult::kFailed);
    }
}

void InstallStep::RunInstaller(const std::string& installerPath) {
    m_out << "run intallation..." << std::endl;
    m_log(kInfoLevel, "start execute installation");
    os::Process installer = os::ShellLauncher::Start(installerPath, {"/m"});
    if (!installer.IsValid() || !installer.Wait(-1)) {
        InstallerFailed();
        return;
    }
    const std::optional<int> exitCode = installer.ExitCode();
    if (!exitCode) {
        InstallerFailed();
        return;
    }
    // Without a sink, nothing more is reported: not the outcome, and not the exit code in the log.
    if (!m_progress) {
        return;
    }
    // A nonzero exit code still reports InstallFinished with kSucceeded. Only setOutcome and the
    // log line carry the code.
    m_setOutcome(*exitCode == 0);
    m_progress->SetInstallProgress(100);
    m_progress->InstallFinished(InstallResult::kSucceeded);
    m_log(kErrorLevel, "execute installation result : " + std::to_string(*exitCode));
}

void InstallStep::UnpackUpdaterPack(const std::string& packPath, const std::string& unpackFolder) {
    const std::string failure = PackUnpacker::Unpack(packPath, unpackFolder);
    // Unpack answers an empty text on success. Any other text is the reason for the failure and is
    // logged as it stands.
    if (!failure.empty()) {
        m_log(kErrorLevel, "unzip updater pack fail : " + failure);
        if (m_progress) {
            m_progress->InstallFinished(InstallResult::kFailed);
        }
        return;
    }
    if (m_progress) {
        m_progress->InstallFinished(InstallResult::kSucceeded);
    }
}
