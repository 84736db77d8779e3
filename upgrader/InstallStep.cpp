#include "InstallStep.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <utility>

#include "IUpdateProgress.h"
#include "os/ShellLauncher.h"

namespace {

constexpr int kErrorLevel = 3;
constexpr int kInfoLevel = 5;

// Remembers the first entry the zip library refused, with its reason.
class EntryErrors {
public:
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& error) {
        if (!m_first) {
            m_first = error.second + " (" + error.first.getFileName() + ")";
        }
    }
    const std::optional<std::string>& First() const { return m_first; }

private:
    std::optional<std::string> m_first;
};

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
        m_progress->InstallFinished(-1);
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
    if (!m_progress) {
        return;
    }
    m_setOutcome(*exitCode == 0);
    m_progress->SetInstallProgress(100);
    m_progress->InstallFinished(0);
    m_log(kErrorLevel, "execute installation result : " + std::to_string(*exitCode));
}

void InstallStep::UnpackUpdaterPack(const std::string& packPath, const std::string& unpackFolder) {
    std::string failure;
    try {
        std::ifstream pack(packPath, std::ios::binary);
        if (!pack) {
            throw Poco::OpenFileException(packPath);
        }
        std::filesystem::create_directories(unpackFolder);
        Poco::Zip::Decompress decompress(pack, Poco::Path::forDirectory(unpackFolder), false, false);
        EntryErrors errors;
        decompress.EError += Poco::delegate(&errors, &EntryErrors::OnError);
        decompress.decompressAllFiles();
        decompress.EError -= Poco::delegate(&errors, &EntryErrors::OnError);
        if (errors.First()) {
            failure = *errors.First();
        } else if (decompress.mapping().empty()) {
            // The library reads bytes that are no zip at all as an archive without entries.
            failure = "no file found in " + packPath;
        }
    } catch (const Poco::Exception& e) {
        failure = e.displayText();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        m_log(kErrorLevel, "unzip updater pack fail : " + failure);
        if (m_progress) {
            m_progress->InstallFinished(-1);
        }
        return;
    }
    if (m_progress) {
        m_progress->InstallFinished(0);
    }
}
