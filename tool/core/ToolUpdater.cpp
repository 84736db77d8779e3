/*
 * Updates the tool's installed files from a downloaded package. Construction reads the
 * executable's product and file versions, the libraries' file versions and each versioned folder's
 * version.txt into m_localVersion and m_components, and every later comparison is made against
 * that snapshot. PerformUpdate takes a package from the primary source or else from the fall-backs
 * through FetchPackage. FetchPackage downloads the package, fetches and parses its manifest and,
 * when a public key is present, checks the signature and the version. PerformUpdate then unpacks
 * the package and passes the manifest to Install. Install keeps each component it will overwrite
 * in a backup folder, copies the newer ones, puts the executable in last and rolls back on the
 * first failed copy.
 */
#include "ToolUpdater.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>

#include "FileHelper.h"
#include "HTTPConnection.h"
#include "PackageSignature.h"
#include "ProcessUtil.h"
#include "SkeinConfiguration.h"
#include "StringConvert.h"
#include "ZlibWrapper.h"
#include "os/DebugSink.h"
#include "os/Paths.h"
#include "os/VersionReader.h"

namespace {

// Caps a manifest body at 1 MiB; LimitsFor also uses this value as the border between the manifest
// deadline and the transfer deadline.
constexpr int64_t kMaxManifestBytes = 1 << 20;
// A signature file is 64 raw bytes; this cap leaves room to spare and stays below
// kMaxManifestBytes, so the signature download gets the manifest's deadline.
constexpr int64_t kMaxSignatureDownload = 4096;
// Libraries versioned by their file version; a library without a readable version is left out of
// m_components, so Install copies it as a new component.
constexpr const wchar_t* kLibraries[] = {L"libSkeinUtilities.so", L"libSkeinHelper.so"};
// Folders carry no binary version resource, so each is versioned by the first line of its
// version.txt.
constexpr const wchar_t* kVersionedFolders[] = {L"locales", L"html"};

void Debug(const std::string& text) { os::DebugOutput("[ToolUpdater] - " + text); }

// Small bodies (manifest, signature) have the manifest's deadline; the package moves at the floor rate.
HTTPClient::RequestLimits LimitsFor(int64_t maxBytes) {
    // Example: LimitsFor(4096) takes deadlines.manifest with no floor rate, while
    // LimitsFor(kMaxPackageBytes), which is 512 MiB, takes deadlines.transfer together with the
    // minimum byte rate.
    const RequestDeadlines deadlines = SkeinConfiguration::GetRequestDeadlines();
    HTTPClient::RequestLimits limits;
    limits.maxBodyBytes = maxBytes;
    if (maxBytes <= kMaxManifestBytes) {
        limits.deadline = deadlines.manifest;
    } else {
        limits.deadline = deadlines.transfer;
        limits.floorBytesPerSecond = deadlines.transferFloorBytesPerSecond;
    }
    return limits;
}

// A number as _wtoi reads it: leading white space, an optional sign and the digits that follow;
// no digits reads as 0, and a value beyond int is clamped.
int ReadNumber(const std::wstring& token) {
    // Example: L"12abc" reads 12, L"-3" reads -3 and L"x" reads 0; the clamp matters where long is
    // wider than int, so L"99999999999" then reads INT_MAX.
    const long value = std::wcstol(token.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// The four numbers of a version text, split at every run of ' ', ',' and '.'; 0.0.0.0 when it has
// fewer than four parts.
std::array<int, 4> ParseVersion(const std::wstring& text) {
    std::array<int, 4> version{};
    size_t count = 0;
    size_t start = 0;
    while (count < version.size() && start < text.size()) {
        const size_t end = std::min(text.find_first_of(L" ,.", start), text.size());
        if (end > start) {
            version[count++] = ReadNumber(text.substr(start, end - start));
        }
        // Steps past the separator; at the end of the text start becomes size + 1, which ends the
        // loop.
        start = end + 1;
    }
    // Too few parts give all zeros, so a malformed offered version is never newer than an
    // installed version made of non-negative numbers.
    return count == version.size() ? version : std::array<int, 4>{};
}

std::optional<std::wstring> FileVersion(const std::wstring& path) {
    // Only the file version is used here; for the executable as a whole, ReadInstalledComponents
    // takes the product version.
    const std::optional<os::FileVersions> versions = os::VersionReader::Read(WStringToString(path));
    if (!versions) {
        return std::nullopt;
    }
    return StringToWString(os::VersionReader::ToString(versions->file));
}

// The first line of `folder`/version.txt, or nothing when it cannot be opened.
std::optional<std::wstring> FolderVersion(const std::wstring& folder) {
    // Opened in binary so the line end is read as written; a trailing CR is then stripped by hand.
    std::ifstream in(WStringToString(folder + L"/version.txt"), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();  // a file written with Windows line ends
    }
    return StringToWString(line);
}

// The file name a package is published under: the last segment of its address's path, as written.
std::string PackageName(const std::string& url) {
    // Cuts the query and fragment first, then everything up to the last '/'. Example: an address
    // ending in /v2/pkg.zip?t=1 gives pkg.zip; with no '/' at all, npos + 1 wraps to 0 and the
    // whole path is returned.
    const std::string path = url.substr(0, url.find_first_of("?#"));
    return path.substr(path.rfind('/') + 1);
}

void RemoveFile(const std::wstring& path) {
    // Errors, a missing file among them, are ignored, because callers remove files that may or may
    // not be there.
    std::error_code error;
    std::filesystem::remove(WStringToString(path), error);
}

// An installed component that an installation is about to replace (kept as it was under the backup
// folder) or to add (nothing kept).
struct Replaced {
    std::wstring name;
    // False means the update added the component, so a rollback deletes it instead of restoring a
    // kept copy.
    bool existed = false;
};

// Where the components an installation replaces are kept until it is complete: beside the unpacked
// package, in the same private folder.
std::wstring BackupFolder(std::wstring packageDir) {
    // Trailing slashes are dropped so the suffix goes onto the folder's own name:
    // /x/upgrade/InstallPackage/ becomes /x/upgrade/InstallPackage.replaced, a sibling rather than
    // a folder inside the unpacked package; the size guard keeps a bare "/".
    while (packageDir.size() > 1 && packageDir.back() == L'/') {
        packageDir.pop_back();
    }
    return packageDir + L".replaced";
}

// Keeps `name` of `installDir` as it is now, to put it back should the installation fail.
std::optional<Replaced> KeepComponent(const std::wstring& installDir, const std::wstring& backupDir,
                                      const std::wstring& name) {
    const std::wstring installed = installDir + L"/" + name;
    // A component absent from the installation needs no copy; it is recorded with existed false so
    // that a rollback removes what the update added.
    if (!FileHelper::IsItemExist(installed)) {
        return Replaced{name, false};
    }
    // When this copy fails, nothing is returned, so Install stops before the installed component
    // is overwritten.
    if (!FileHelper::Copy(installed, backupDir + L"/" + name, true)) {
        return std::nullopt;
    }
    return Replaced{name, true};
}

// Puts the installation back as it was before the components in `replaced` were copied, latest first.
void RollBack(const std::vector<Replaced>& replaced, const std::wstring& installDir,
              const std::wstring& backupDir) {
    // Reverse order undoes the last copy first.
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        const std::string target = WStringToString(installDir + L"/" + it->name);
        std::error_code error;
        // A folder is restored whole: files the failed copy added to it must go too.
        if (!it->existed || std::filesystem::is_directory(std::filesystem::symlink_status(target, error))) {
            // symlink_status judges a link by itself, not by its target; a plain file that existed
            // is not removed and is simply overwritten by the restoring copy.
            std::filesystem::remove_all(target, error);
        }
        // The restore counts as failed when the removal reported an error. Every entry is tried
        // either way, and the outcome is only logged, never returned.
        const bool restored =
            !error && (!it->existed ||
                       FileHelper::Copy(backupDir + L"/" + it->name, installDir + L"/" + it->name, true));
        Debug((restored ? "restored " : "cannot restore ") + WStringToString(it->name));
    }
}

}  // namespace

// Delegates with the running process's own folder and file name, so the installed versions are
// those of the tool itself.
ToolUpdater::ToolUpdater()
    : ToolUpdater(ProcessUtil::GetExecutableDirectory(), ProcessUtil::GetCurrentModuleFileName()) {}

ToolUpdater::ToolUpdater(std::wstring moduleDirectory, std::wstring moduleFileName)
    : m_moduleDirectory(std::move(moduleDirectory)), m_moduleFileName(std::move(moduleFileName)) {
    // Versions are read only here, so m_localVersion and m_components stay fixed for the object's
    // life, even after Install replaces files.
    ReadInstalledComponents();
}

void ToolUpdater::ReadInstalledComponents() {
    const std::wstring executable = m_moduleDirectory + L"/" + m_moduleFileName;
    const std::optional<os::FileVersions> versions = os::VersionReader::Read(WStringToString(executable));
    m_localVersion = StringToWString(
        os::VersionReader::ToString(versions ? versions->product : std::array<uint32_t, 4>{}));
    // The executable is keyed by its file name, so a manifest component of that name is compared
    // against its file version.
    m_components[m_moduleFileName] =
        ToolComponent{m_moduleFileName,
                      versions ? StringToWString(os::VersionReader::ToString(versions->file)) : L"0.0.0.0"};
    for (const wchar_t* library : kLibraries) {
        // Components without a readable version are not recorded at all, and Install treats them
        // as not installed.
        if (std::optional<std::wstring> version = FileVersion(m_moduleDirectory + L"/" + library)) {
            m_components[library] = ToolComponent{library, *version};
        }
    }
    for (const wchar_t* folder : kVersionedFolders) {
        if (std::optional<std::wstring> version = FolderVersion(m_moduleDirectory + L"/" + folder)) {
            m_components[folder] = ToolComponent{folder, *version};
        }
    }
    Debug("installed tool version " + WStringToString(m_localVersion));
}

void ToolUpdater::SetEnvironment(const Environment& environment, int32_t languageId) {
    m_environment = environment;
    m_languageId = languageId;
}

bool ToolUpdater::IsNewer(const std::wstring& installed, const std::wstring& offered) {
    return ParseVersion(offered) > ParseVersion(installed);
}

ToolManifest ToolUpdater::ParseManifest(const std::string& body) {
    ToolManifest manifest;
    Json::Value root;
    try {
        // Features::all accepts comments and a non-object root; passing false as the third
        // argument drops comments from the parsed value.
        Json::Reader reader(Json::Features::all());
        if (body.empty() || !reader.parse(body, root, false) || !root.isObject() ||
            !root["version"].isString() || !root["components"].isArray()) {
            return manifest;
        }
        for (const Json::Value& entry : root["components"]) {
            // Bad entries are skipped one at a time and do not fail the whole manifest.
            if (!entry.isObject() || !entry["name"].isString()) {
                continue;
            }
            ToolComponent component;
            component.name = StringToWString(entry["name"].asString());
            component.version =
                entry["version"].isString() ? StringToWString(entry["version"].asString()) : L"";
            component.rebootApp = entry["rebootApp"].isBool() && entry["rebootApp"].asBool();
            manifest.components.push_back(std::move(component));
        }
        manifest.version = StringToWString(root["version"].asString());
    } catch (const std::exception& e) {
        // Type misuse in jsoncpp accessors can throw; any such error yields a fresh empty
        // manifest, dropping the components read so far.
        Debug(std::string("malformed manifest: ") + e.what());
        return ToolManifest();
    }
    return manifest;
}

bool ToolUpdater::IsSafeComponentName(const std::wstring& name) {
    // Refused outright are an empty name, an absolute name, and any name containing a backslash or
    // an embedded NUL.
    if (name.empty() || name.front() == L'/' || name.find(L'\\') != std::wstring::npos ||
        name.find(L'\0') != std::wstring::npos) {
        return false;
    }
    size_t start = 0;
    // Walks every '/'-separated part, including the empty one after a trailing '/'. Example:
    // L"html/a.js" passes, while L"a//b", L"a/" and L"x/../y" each fail on an empty or dot part.
    while (start <= name.size()) {
        const size_t end = std::min(name.find(L'/', start), name.size());
        const std::wstring part = name.substr(start, end - start);
        if (part.empty() || part == L"." || part == L"..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool ToolUpdater::Download(const std::string& url, const std::wstring& targetPath, int64_t maxBytes) const {
    if (url.empty() || targetPath.empty()) {
        return false;
    }
    HTTPClient::HTTPConnection connection("");
    if (!connection.Connect()) {
        return false;
    }
    // Each download opens its own connection, so limits and the cancel flag are set on every call;
    // maxBytes picks the kind of deadline through LimitsFor.
    connection.SetLimits(LimitsFor(maxBytes));
    connection.SetCancelFlag(m_cancel);
    HTTPClient::Response response;
    if (!connection.PerformDownloadRequest(url, WStringToString(targetPath), &response)) {
        Debug("download of " + url + " failed with " + std::to_string(response.status));
        return false;
    }
    return true;
}

ToolManifest ToolUpdater::FetchManifest(const std::string& url) const {
    // A missing body and an unparsable one both give an empty manifest, from which Install copies
    // nothing.
    const std::optional<std::string> body = FetchManifestBody(url);
    return body ? ParseManifest(*body) : ToolManifest();
}

std::optional<std::string> ToolUpdater::FetchManifestBody(const std::string& url) const {
    HTTPClient::HTTPConnection connection("");
    // An empty url is refused only after Connect has been attempted, but no request is sent.
    if (url.empty() || !connection.Connect()) {
        return std::nullopt;
    }
    connection.SetLimits(LimitsFor(kMaxManifestBytes));
    connection.SetCancelFlag(m_cancel);
    HTTPClient::Response response = connection.GET(url);
    // Only exactly 200 is accepted; any other status, including other 2xx codes, counts as no
    // manifest.
    if (response.status != 200) {
        Debug("no manifest at " + url + ": " + std::to_string(response.status));
        return std::nullopt;
    }
    // Moves the body out instead of copying it, since it may be up to 1 MiB.
    return std::move(response.body);
}

bool ToolUpdater::CopyComponent(const std::wstring& sourceDir, const std::wstring& targetDir,
                                const std::wstring& name) const {
    if (sourceDir.empty() || targetDir.empty() || name.empty()) {
        return false;
    }
    // A doubled '/' from a directory argument that already ends in one still names the same path.
    return FileHelper::Copy(sourceDir + L"/" + name, targetDir + L"/" + name, true);
}

bool ToolUpdater::Install(const std::string& manifestUrl, const std::wstring& packageDir,
                          const std::wstring& installDir) const {
    // This path runs no signature or version check; only PerformUpdate's route through
    // FetchPackage verifies the manifest.
    return Install(FetchManifest(manifestUrl), packageDir, installDir);
}

bool ToolUpdater::Install(ToolManifest manifest, const std::wstring& packageDir,
                          const std::wstring& installDir) const {
    for (const ToolComponent& component : manifest.components) {
        // Every name is checked before anything is copied, so one unsafe name refuses the whole
        // manifest and leaves the installation untouched.
        if (!IsSafeComponentName(component.name)) {
            Debug("manifest refused: the component name \"" + WStringToString(component.name) +
                  "\" leaves the installation folder");
            return false;
        }
    }
    // The executable goes last: its version is what tells an update done from one still to do, so a
    // copy that fails before it leaves the same package acceptable to finish the job next time.
    const bool newerTool = IsNewer(m_localVersion, manifest.version);
    if (newerTool) {
        // Removing the executable here keeps the component loop from copying it early; when the
        // tool is not newer it stays in the list and is handled like any other component.
        std::erase_if(manifest.components,
                      [this](const ToolComponent& component) { return component.name == m_moduleFileName; });
    }
    // A failed copy puts back every component copied so far: the tool is never left half old, half new.
    const std::wstring backupDir = BackupFolder(packageDir);
    // A backup folder left by an interrupted run is cleared first, so a rollback restores only
    // this attempt's kept copies.
    FileHelper::DeleteDirectory(backupDir, true);
    std::vector<Replaced> replaced;
    // Every failure after this point goes through here: roll back, drop the backup and return
    // false.
    const auto fail = [&](const std::wstring& name) {
        Debug("cannot install " + WStringToString(name) + "; the update stops here and is undone");
        RollBack(replaced, installDir, backupDir);
        FileHelper::DeleteDirectory(backupDir, true);
        return false;
    };
    for (const ToolComponent& component : manifest.components) {
        const auto installed = m_components.find(component.name);
        if (installed != m_components.end() && !IsNewer(installed->second.version, component.version)) {
            continue;
        }
        // The component is kept and recorded before it is overwritten, so a copy that fails
        // half-way is rolled back too.
        std::optional<Replaced> kept = KeepComponent(installDir, backupDir, component.name);
        if (!kept) {
            return fail(component.name);
        }
        replaced.push_back(std::move(*kept));
        if (!CopyComponent(packageDir, installDir, component.name)) {
            return fail(component.name);
        }
        Debug("installed " + WStringToString(component.name) + " " + WStringToString(component.version));
    }
    // Replaced in one step: it is either the old tool or the new one.
    if (newerTool && !CopyComponent(packageDir, installDir, m_moduleFileName)) {
        return fail(m_moduleFileName);
    }
    if (newerTool) {
        Debug("installed " + WStringToString(m_moduleFileName) + " " + WStringToString(manifest.version));
    }
    // On success the backup is no longer needed.
    FileHelper::DeleteDirectory(backupDir, true);
    return true;
}

int ToolUpdater::PerformUpdate(const std::wstring& installDir, const VersionUrl& version,
                               const std::vector<VersionUrl>& fallbacks) const {
    // An empty work directory means the configuration refused one, and nothing is downloaded.
    const std::wstring workDir = SkeinConfiguration::GetWorkDirectory();
    if (workDir.empty()) {
        Debug("no safe folder to unpack the package in; the update is refused");
        return kFailed;
    }
    const std::wstring upgradeDir = workDir + L"/upgrade";
    if (!os::Paths::EnsurePrivateFolder(WStringToString(upgradeDir))) {
        Debug("cannot create " + WStringToString(upgradeDir));
        return kFailed;
    }
    const std::wstring packageFile = upgradeDir + L"/skeinInstallPackage.zip";
    const std::wstring unpackedDir = upgradeDir + L"/InstallPackage/";
    // Removes a package file left from before so it cannot be unpacked in place of this download.
    RemoveFile(packageFile);
    // Files of an attempt that was stopped half-way must never be taken for this package's.
    FileHelper::DeleteDirectory(unpackedDir, true);

    std::optional<ToolManifest> manifest = FetchPackage(version, packageFile);
    // Fall-backs are tried in list order only while no manifest has been taken. They all write the
    // same packageFile, which FetchPackage removes whenever it refuses a source after downloading
    // it.
    for (auto it = fallbacks.begin(); !manifest && it != fallbacks.end(); ++it) {
        manifest = FetchPackage(*it, packageFile);
    }
    if (!manifest) {
        Debug("no package could be fetched");
        return kFailed;
    }

    int result = kUpdated;
    // When the package file is absent nothing is installed, and the result stays kUpdated.
    if (FileHelper::IsItemExist(packageFile)) {
        if (!ZlibWrapper::UnZip(WStringToString(packageFile), WStringToString(unpackedDir))) {
            Debug("the package cannot be unpacked; nothing installed");
            result = kFailed;
        } else if (!Install(std::move(*manifest), unpackedDir, installDir)) {
            result = kFailed;
        }
        // The unpacked files and the archive are removed whatever the outcome.
        FileHelper::DeleteDirectory(unpackedDir, true);
        RemoveFile(packageFile);
    }
    return result;
}

std::optional<ToolManifest> ToolUpdater::FetchPackage(const VersionUrl& source,
                                                      const std::wstring& packageFile) const {
    // A source whose package cannot be downloaded is passed over without its manifest being
    // fetched.
    if (!Download(source.packageUrl, packageFile)) {
        return std::nullopt;
    }
    const std::optional<std::string> body = FetchManifestBody(source.manifestUrl);
    ToolManifest manifest = body ? ParseManifest(*body) : ToolManifest();
    // Without the key file nothing is checked: the manifest, even an empty one or one that is not
    // newer, is taken as it is.
    if (!FileHelper::IsItemExist(m_moduleDirectory + L"/" + kPublicKeyFileName)) {
        Debug("the package from " + source.packageUrl +
              " was not signature-checked: no public key installed");
        return manifest;
    }
    // With a key, a missing manifest body refuses the source, because the signed statement
    // includes that body.
    if (!body || !VerifySignature(source, *body, manifest, packageFile)) {
        Debug("the package from " + source.packageUrl + " is refused: its signature does not verify");
    } else if (!IsNewer(m_localVersion, manifest.version)) {
        Debug("the package from " + source.packageUrl + " is refused: its version " +
              WStringToString(manifest.version) + " is not newer than the installed " +
              WStringToString(m_localVersion));
    } else {
        return manifest;
    }
    // Each refusal removes the downloaded package so that neither a fall-back nor a later run can
    // use it.
    RemoveFile(packageFile);
    return std::nullopt;
}

bool ToolUpdater::VerifySignature(const VersionUrl& source, const std::string& manifestBody,
                                  const ToolManifest& manifest, const std::wstring& packageFile) const {
    // The statement binds the published file name, the manifest's version, the raw manifest body
    // and the package file; when no statement is built, the source is refused.
    const std::optional<std::string> statement =
        PackageSignature::Statement(PackageName(source.packageUrl), WStringToString(manifest.version),
                                    manifestBody, WStringToString(packageFile), kMaxPackageBytes);
    if (!statement) {
        return false;
    }
    const std::wstring signatureFile = packageFile + L".sig";
    // A stale signature file is removed before the download and this one again afterwards, so an
    // old .sig is never verified and none is left behind.
    RemoveFile(signatureFile);
    const bool verified =
        Download(source.packageUrl + ".sig", signatureFile, kMaxSignatureDownload) &&
        PackageSignature::Verify(*statement, WStringToString(signatureFile),
                                 WStringToString(m_moduleDirectory + L"/" + kPublicKeyFileName));
    RemoveFile(signatureFile);
    return verified;
}
