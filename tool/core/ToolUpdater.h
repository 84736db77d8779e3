#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Environment.h"
#include "HTTPConnection.h"
#include "VersionUrl.h"

// One part of the tool's installation: a file or folder of the installation folder with its version
// ("a.b.c.d").
struct ToolComponent {
    std::wstring name;
    std::wstring version;
    bool rebootApp = false;
};

// What a package offers: its version (which decides about the tool executable) and its components.
// Manifest JSON: {"version": "1.0.0.2", "components": [{"name": "html", "version": "1.0.0.2",
// "rebootApp": false}, ...]}.
struct ToolManifest {
    std::wstring version;
    std::vector<ToolComponent> components;
};

// Updates the tool's own files from a newer package: downloads the package (trying the fall-back
// addresses in order), checks its signature when a public key is installed, unpacks it under the
// configuration folder's "upgrade" folder (refused unless that folder passes the configuration's trust
// check: SkeinConfiguration::GetWorkDirectory), and copies into the installation folder what the
// package's manifest offers newer than the installed components (known at construction).
//
// Package signatures: when the file kPublicKeyFileName (an Ed25519 public key, PEM) lies in the
// tool's folder, a package is taken only with a detached signature at its address + ".sig" (the 64
// raw signature bytes) of the statement that binds the package bytes to its file name and its
// manifest (PackageSignature), and only when that manifest's version is newer than the installed
// tool's: a replayed older package, a package under another name and an edited manifest are all
// refused. Without a key nothing is checked.
//
// Replacing files is atomic per file; a failed installation is undone. Used by
// one thread at a time (the job worker); failures are return values and debugger lines.
class ToolUpdater {
public:
    static constexpr const wchar_t* kPublicKeyFileName = L"package-key.pem";
    // The largest package taken; a larger one is refused while it downloads.
    static constexpr int64_t kMaxPackageBytes = int64_t{512} << 20;

    enum Result { kFailed = 0, kUpdated = 1 };

    // The running tool: its folder and file name.
    ToolUpdater();
    // A tool installed as `moduleFileName` in `moduleDirectory`.
    ToolUpdater(std::wstring moduleDirectory, std::wstring moduleFileName);

    void SetEnvironment(const Environment& environment, int32_t languageId);

    // True when `offered` is a greater four-number version than `installed` (either read as 0.0.0.0
    // when it does not give four numbers).
    static bool IsNewer(const std::wstring& installed, const std::wstring& offered);
    // An empty manifest for a body that is empty, not JSON, or lacks a string "version" or an array
    // "components".
    static ToolManifest ParseManifest(const std::string& body);
    // A plain relative name that stays inside the folder it is joined to.
    static bool IsSafeComponentName(const std::wstring& name);

    // Stops the update's requests once set (see HTTPClient::CancelFlag). Before the update job runs.
    void SetCancelFlag(HTTPClient::CancelFlag cancel) { m_cancel = std::move(cancel); }

    // GETs `url` into `targetPath` (replaced only by a complete 2xx body of at most `maxBytes`, as
    // written: a compressed answer counts expanded). Within the configured deadlines: the manifest's for
    // a small body (the signature), the transfer's with its floor rate for the package.
    bool Download(const std::string& url, const std::wstring& targetPath,
                  int64_t maxBytes = kMaxPackageBytes) const;
    // The manifest at `url`; empty unless the server answers 200 with a valid manifest.
    ToolManifest FetchManifest(const std::string& url) const;
    // The body of a 200 answer at `url` (at most 1 MiB), else nothing.
    std::optional<std::string> FetchManifestBody(const std::string& url) const;
    // Copies `sourceDir`/`name` over `targetDir`/`name`. False when an argument is empty or the copy
    // fails.
    bool CopyComponent(const std::wstring& sourceDir, const std::wstring& targetDir,
                       const std::wstring& name) const;
    // Copies from `packageDir` into `installDir` what the manifest at `manifestUrl` offers newer:
    // each component that is unknown here or newer, then, last, the executable when the package
    // version is newer than the tool's. False when a name is unsafe (nothing copied) or a copy fails:
    // the components copied before are then put back as they were (kept meanwhile in a folder beside
    // `packageDir`). As the executable is replaced last, an installation stopped before its end (the
    // process killed) leaves a tool whose version is still older than the package's: the same package
    // is taken again and completes it.
    bool Install(const std::string& manifestUrl, const std::wstring& packageDir,
                 const std::wstring& installDir) const;
    // The same with a manifest already fetched (and, with a key installed, verified with the package).
    bool Install(ToolManifest manifest, const std::wstring& packageDir, const std::wstring& installDir) const;
    // The whole update into `installDir`: the package from `version`, else from the entries of
    // `fallbacks` in order. kUpdated also when there was nothing newer to copy.
    int PerformUpdate(const std::wstring& installDir, const VersionUrl& version,
                      const std::vector<VersionUrl>& fallbacks) const;

    const std::wstring& LocalVersion() const { return m_localVersion; }
    const std::unordered_map<std::wstring, ToolComponent>& Components() const { return m_components; }

private:
    HTTPClient::CancelFlag m_cancel;
    void ReadInstalledComponents();
    // Downloads the package of `source` to `packageFile` and fetches its manifest; with a key installed
    // the signature must verify and the manifest must offer a newer tool. The manifest to install, or
    // nothing (and no package file left) when the source is refused.
    std::optional<ToolManifest> FetchPackage(const VersionUrl& source, const std::wstring& packageFile) const;
    bool VerifySignature(const VersionUrl& source, const std::string& manifestBody,
                         const ToolManifest& manifest, const std::wstring& packageFile) const;

    std::wstring m_moduleDirectory;
    std::wstring m_moduleFileName;
    std::wstring m_localVersion;
    std::unordered_map<std::wstring, ToolComponent> m_components;
    Environment m_environment;
    int32_t m_languageId = 0;
};
