#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/ChildProgram.h"

// One installation for the update road's fault tests, in a folder of its own: run-time, configuration,
// home and temporary folders, a copy of Hoistwell with the trust file beside it (the test CA and
// publisher), and a stand-in for Wine that records the MD5 of the installer it is asked to start.
// Run starts `KESTREL update` as the host does and reads what came back.
class UpdateRun {
public:
    struct Source {
        std::string descriptionUrl;
        std::string packageUrl;
    };

    struct Outcome {
        bool ended = false;  // within the time given
        double seconds = 0;
        int exitCode = -1;                     // Hoistwell's, as the host saw it
        std::pair<int, int> lastStatus{0, 0};  // download, install of the last status record
        std::vector<std::string> log;          // log pipe lines
        std::string output;                    // everything the host printed
        bool sanitizerReport = false;
        std::string installedMd5;    // of the installer the stand-in was asked to start; empty: none
        bool installerLeft = false;  // a file at the installer path after the run
        // Files in the temporary folder other than a verified installer at the installer path and a
        // download kept for a later run to continue.
        std::vector<std::string> strayFiles;
        // A kept download: the partial file and its control file, both or neither.
        std::vector<std::string> keptDownload;

        bool Logged(const std::string& text) const;
        // "install <code> after <last log line>"
        std::string Summary() const;
    };

    // `brand` names the pipes and the work folder; plain letters and digits. `tlsCaFile`: the roots the
    // installation trusts for its servers' certificates (none: the system's).
    UpdateRun(std::filesystem::path folder, std::string brand, const std::string& tlsCaFile = {});

    // Runs the road once against `source` (the installed version is 3.2.0.5, the offer 3.2.0.6).
    // `wrapper`, when given, is the command line that runs KESTREL (it gets the program and its
    // arguments appended).
    Outcome Run(const Source& source, std::chrono::seconds timeout,
                const std::vector<std::string>& wrapper = {}) const;

    const std::filesystem::path& Folder() const { return m_folder; }
    // The folder the upgrader downloads into.
    std::filesystem::path WorkFolder() const;
    std::filesystem::path InstallerPath() const;

    // The signed test installers and their CA.
    static std::filesystem::path InstallersFolder();
    // An update description of `package` (version 3.2.0.6, signed by the test publisher) in fragments of
    // `fragmentSize` bytes.
    static std::string Describe(const std::filesystem::path& package, std::size_t fragmentSize);

private:
    testsupport::ChildProgram::Overrides Environment() const;

    std::filesystem::path m_folder;
    std::string m_brand;
};
