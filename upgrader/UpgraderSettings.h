#pragma once

#include <cstdint>
#include <string>

#include "os/Registry.h"

struct UpgradeParameters;

// The upgrader's process-wide settings: the fixed values that describe the host client and the values
// of the parameter file. Filled once by the entry sequence on the main thread before any other thread
// starts; read-only afterwards, so readers need no lock. Tests may build their own instances.
class UpgraderSettings {
public:
    static UpgraderSettings& Instance();

    void Fill(const UpgradeParameters& parameters);

    // The brand as a file name part: every '/', '\\' and control character becomes '_', so a brand can
    // never lead a path out of the folder it is joined to. Pipe names keep the brand as given (the OS
    // layer maps unusual pipe names to a digest).
    std::string FileNameBrand() const;
    // The work folder: the temporary folder + "$$" + FileNameBrand() + "$$" (no trailing '/').
    std::string WorkFolder() const;

    std::wstring hostKeyName = L"Nimbal";
    std::wstring hostRegistryPath = L"SOFTWARE\\Pinemark\\Moonfield";
    std::wstring versionValueName = L"Version";
    // The value under hostRegistryPath where the host records its install folder.
    std::wstring installFolderValueName = L"InstallPath";
    std::wstring hostProgramFile = L"KESTREL";

    // How long a package section may take before it counts as failed (and is retried, or the download
    // moves to the next source, like any failed section): a section that moves fewer than
    // minBytesPerSecond over any lowSpeedSeconds, or that is not complete deadlineSeconds after its
    // request started. The deadline bounds a source that drips just above the floor: at 10 KiB/s a
    // 4 MiB fragment takes about 410 s, so 600 s keeps slow honest links working while no section can
    // hold the upgrader for more than ten minutes.
    struct SectionLimits {
        int32_t minBytesPerSecond = 10 * 1024;
        int32_t lowSpeedSeconds = 30;
        int32_t deadlineSeconds = 600;
    };
    // Replaces the limits; false (and the old ones kept) when a value is not positive.
    bool SetSectionLimits(const SectionLimits& limits);
    const SectionLimits& GetSectionLimits() const { return m_sectionLimits; }

    std::string downloadInfoUrl;        // primary description address (UTF-8)
    std::string downloadInfoBackupUrl;  // backup source list as JSON text (UTF-8)
    std::string downloadUrl;            // primary package address (UTF-8)
    std::wstring version;               // installed version of the host
    std::wstring dumpFolder;
    std::wstring brand = L"unknown";
    std::wstring proxyServer;
    std::wstring proxyUser;
    std::wstring proxyPassword;
    bool isUpdater = false;
    int32_t languageIndex = 0;
    os::RegistryHive registryRoot = os::RegistryHive::CurrentUser;

private:
    SectionLimits m_sectionLimits;
};
