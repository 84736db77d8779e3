#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "PackageVerifier.h"

class IUpdateProgress;

// The last step of an update: run the verified host installer with "/m" and wait for it, or unpack the
// upgrader pack into its folder. Either ends with InstallFinished on the progress sink. Runs on the
// install task's thread; blocks for as long as the installer runs. Shares the sink; borrows the stream.
class InstallStep {
public:
    // `setOutcome(true)` when the installer exited with 0, `setOutcome(false)` when it could not be run
    // or exited with another code.
    InstallStep(std::shared_ptr<IUpdateProgress> progress, LogLineFn log,
                std::function<void(bool)> setOutcome, std::ostream& out);

    void RunInstaller(const std::string& installerPath);
    // Extracts every entry of the pack into `unpackFolder` (created as needed) within PackUnpacker's
    // bounds. A damaged entry, one whose name would lead out of the folder, one that is no regular file or
    // folder, or a pack beyond the bounds fails the unpack (-1) like an unreadable archive.
    void UnpackUpdaterPack(const std::string& packPath, const std::string& unpackFolder);

private:
    void InstallerFailed();

    std::shared_ptr<IUpdateProgress> m_progress;
    LogLineFn m_log;
    std::function<void(bool)> m_setOutcome;
    std::ostream& m_out;  // not owned; outlives this object
};
