#include "UpdateRun.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Digest.h"
#include "SectionedDownload.h"
#include "os/Process.h"

namespace {

using testsupport::ChildProgram;

// Empty indentation makes jsoncpp write the whole value on one line.
std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// Only an unset variable gives the fallback; a variable set to an empty string gives the empty
// string.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// Stands in for Wine: records the MD5 of the file it is asked to start, and succeeds.
constexpr const char* kWineStandIn =
    "#!/bin/sh\n"
    "md5sum \"$1\" | cut -d' ' -f1 >\"$FAULTS_INSTALL_RECORD\"\n";

}  // namespace

UpdateRun::UpdateRun(std::filesystem::path folder, std::string brand, const std::string& tlsCaFile)
    : m_folder(std::move(folder)), m_brand(std::move(brand)) {
    namespace fs = std::filesystem;
    for (const char* dir : {"runtime", "config", "home", "tmp", "prog", "bin", "dump"}) {
        fs::create_directories(m_folder / dir);
    }
    // Owner-only access, as the XDG base directory rules ask of a run-time folder.
    fs::permissions(m_folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // With the variable unset the source path is empty and copy_file throws, so construction
    // fails.
    fs::copy_file(EnvOr("KESTREL_FAULTS_HOISTWELL", ""), m_folder / "prog" / "Hoistwell",
                  fs::copy_options::overwrite_existing);
    Json::Value trust;
    trust["acceptedPublishers"] = "Kestrel Test Publisher";
    trust["caFile"] = (InstallersFolder() / "ca.pem").string();
    // Left out when empty, so the installation trusts the system's roots for its servers.
    if (!tlsCaFile.empty()) trust["tlsCaFile"] = tlsCaFile;
    std::ofstream(m_folder / "prog" / "HoistwellTrust.json") << Compact(trust);
    std::ofstream(m_folder / "bin" / "wine") << kWineStandIn;
    fs::permissions(m_folder / "bin" / "wine", fs::perms::owner_all, fs::perm_options::replace);
}

std::filesystem::path UpdateRun::InstallersFolder() { return EnvOr("KESTREL_FAULTS_INSTALLERS", ""); }

// For brand "kills" this is tmp/$$kills$$.
std::filesystem::path UpdateRun::WorkFolder() const { return m_folder / "tmp" / ("$$" + m_brand + "$$"); }

// Brand "kills" gives tmp/$$kills$$/KILLSInst.exe; passing each char as unsigned char keeps
// toupper defined for bytes above 127.
std::filesystem::path UpdateRun::InstallerPath() const {
    std::string upper = m_brand;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return WorkFolder() / (upper + "Inst.exe");
}

std::string UpdateRun::Describe(const std::filesystem::path& package, std::size_t fragmentSize) {
    const std::string content = ChildProgram::ReadFile(package);
    Json::Value description;
    description["version"] = "3.2.0.6";
    description["totalSize"] = static_cast<Json::Int64>(content.size());
    description["hash"] = nsUtility::BufferMd5(content.data(), content.size());
    description["verification"] = "Kestrel Test Publisher";
    Json::Value fragments(Json::arrayValue);
    for (std::size_t offset = 0, index = 1; offset < content.size(); offset += fragmentSize, ++index) {
        const std::string part = content.substr(offset, fragmentSize);
        Json::Value fragment;
        fragment["index"] = static_cast<Json::UInt64>(index);
        fragment["size"] = static_cast<Json::UInt64>(part.size());
        fragment["hash"] = nsUtility::BufferMd5(part.data(), part.size());
        fragments.append(fragment);
    }
    description["fragments"] = fragments;
    return Compact(description);
}

testsupport::ChildProgram::Overrides UpdateRun::Environment() const {
    return {{"XDG_RUNTIME_DIR", (m_folder / "runtime").string()},
            {"XDG_CONFIG_HOME", (m_folder / "config").string()},
            {"HOME", (m_folder / "home").string()},
            {"TMPDIR", (m_folder / "tmp").string()},
            {"PATH", (m_folder / "bin").string() + ":" + EnvOr("PATH", "/usr/bin:/bin")},
            {"FAULTS_INSTALL_RECORD", (m_folder / "installed.txt").string()}};
}

UpdateRun::Outcome UpdateRun::Run(const Source& source, std::chrono::seconds timeout,
                                  const std::vector<std::string>& wrapper) const {
    namespace fs = std::filesystem;
    Json::Value parameters;
    parameters["brand"] = m_brand;
    parameters["version"] = "3.2.0.5";
    parameters["path"] = (m_folder / "dump").string();
    parameters["downloadinfourl"] = source.descriptionUrl;
    parameters["downloadUrl"] = source.packageUrl;
    Json::Value settings;
    settings["update"]["parameters"] = parameters;
    settings["update"]["upgraderPath"] = (m_folder / "prog" / "Hoistwell").string();
    const fs::path settingsFile = m_folder / "host-settings.json";
    // Truncated, so each Run replaces the settings of the one before.
    std::ofstream(settingsFile, std::ios::trunc) << Compact(settings);
    const fs::path outputFile = m_folder / "host-output";
    std::error_code ec;
    // Stale output and install record from an earlier Run are removed first so they are not read
    // as this run's; the error_code keeps a missing file from throwing.
    fs::remove(outputFile, ec);
    fs::remove(m_folder / "installed.txt", ec);

    std::vector<std::string> command = wrapper;
    // Appended after the wrapper, so the wrapper receives the program and its arguments.
    command.push_back((fs::path(EnvOr("KESTREL_E2E_LAYOUT", "")) / "KESTREL").string());
    for (const char* arg : {"update", "--settings"}) command.push_back(arg);
    command.push_back(settingsFile.string());

    Outcome outcome;
    const auto started = std::chrono::steady_clock::now();
    os::Process host =
        ChildProgram::Start(command.front(), {command.begin() + 1, command.end()}, Environment(), outputFile);
    // False when the start failed or the wait ran out; 30 s becomes 30000 ms.
    outcome.ended = host.IsValid() && host.Wait(static_cast<int>(timeout.count() * 1000));
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The unbounded wait after Terminate ensures the child has ended before its output file is
    // read.
    if (host.IsValid() && !outcome.ended) {
        host.Terminate();
        host.Wait(-1);
    }

    outcome.output = ChildProgram::ReadFile(outputFile);
    std::istringstream lines(outcome.output);
    for (std::string line; std::getline(lines, line);) {
        int download = 0, install = 0, code = 0;
        // Later matches overwrite earlier ones, so the last status and exit code win.
        if (std::sscanf(line.c_str(), "host: status download=%d install=%d", &download, &install) == 2) {
            outcome.lastStatus = {download, install};
        } else if (std::sscanf(line.c_str(), "host: Hoistwell exited with code %d", &code) == 1) {
            outcome.exitCode = code;
        } else if (line.rfind("host: log ", 0) == 0) {
            // Drops the 10-character "host: log " prefix.
            outcome.log.push_back(line.substr(10));
        }
    }
    outcome.sanitizerReport = outcome.output.find("Sanitizer") != std::string::npos ||
                              outcome.output.find("runtime error:") != std::string::npos;
    const std::string record = ChildProgram::ReadFile(m_folder / "installed.txt");
    outcome.installedMd5 = record.substr(0, record.find('\n'));

    outcome.installerLeft = fs::exists(InstallerPath(), ec);
    // The error_code makes a missing tmp yield no entries instead of throwing.
    for (const auto& item : fs::recursive_directory_iterator(m_folder / "tmp", ec)) {
        // Skips only the work folder itself; everything inside it is still examined.
        if (item.is_directory() && item.path() == WorkFolder()) continue;
        if (item.path() == InstallerPath() && !outcome.installedMd5.empty() &&
            nsUtility::FileMd5(item.path().string()) == outcome.installedMd5) {
            continue;
        }
        const fs::path partial = SectionedDownload::StagedPackagePath(InstallerPath().string()) + ".tmp";
        const fs::path control = SectionedDownload::ControlFilePath(InstallerPath().string());
        // The partial file and the control file count as kept only together; either one alone is
        // stray.
        const bool kept = (item.path() == partial && fs::exists(control, ec)) ||
                          (item.path() == control && fs::exists(partial, ec));
        (kept ? outcome.keptDownload : outcome.strayFiles)
            .push_back(fs::relative(item.path(), m_folder / "tmp").string());
    }
    // Only keptDownload is sorted; strayFiles keeps the iteration order.
    std::sort(outcome.keptDownload.begin(), outcome.keptDownload.end());
    return outcome;
}

// True when any log line contains `text` as a substring.
bool UpdateRun::Outcome::Logged(const std::string& text) const {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Uses the newest log line without "finished .", cut to 70 characters, or an empty string if every
// line has it: e.g. status (100, 0), log "start execute installation".
std::string UpdateRun::Outcome::Summary() const {
    if (!ended) return "did not end";
    std::string last;
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->find("finished .") == std::string::npos) {
            last = *it;
            break;
        }
    }
    return "status (" + std::to_string(lastStatus.first) + ", " + std::to_string(lastStatus.second) +
           "), log \"" + last.substr(0, 70) + "\"";
}
