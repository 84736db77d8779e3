/*
 * Holds one process-wide settings object, fills it from the parsed parameters with URLs narrowed
 * to UTF-8, and derives file-name-safe brand and work-folder strings.
 */
#include "UpgraderSettings.h"

#include "UpgradeParameters.h"
#include "os/Paths.h"
#include "os/Utf8.h"

UpgraderSettings& UpgraderSettings::Instance() {
    static UpgraderSettings instance;
    return instance;
}

void UpgraderSettings::Fill(const UpgradeParameters& parameters) {
    downloadInfoUrl = os::ToUtf8(parameters.downloadInfoUrl);
    downloadInfoBackupUrl = os::ToUtf8(parameters.downloadInfoBackupUrl);
    downloadUrl = os::ToUtf8(parameters.downloadUrl);
    // An empty version keeps the value already set instead of clearing it.
    if (!parameters.version.empty()) version = parameters.version;
    registryRoot = os::RegistryHive::CurrentUser;
    isUpdater = parameters.isUpdater;
    languageIndex = parameters.lang;
    dumpFolder = parameters.path;
    brand = parameters.brand;
    // The proxy trio is taken only together with a server, so a user or password given alone is
    // dropped.
    if (!parameters.proxyServer.empty()) {
        proxyServer = parameters.proxyServer;
        proxyUser = parameters.proxyId;
        proxyPassword = parameters.proxyPass;
    }
}

std::string UpgraderSettings::FileNameBrand() const {
    std::string name = os::ToUtf8(brand);
    for (char& c : name) {
        // Works byte by byte on UTF-8; multibyte sequences use only bytes from 0x80 up, so they
        // pass untouched, while "a/b" becomes "a_b".
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    return name;
}

std::string UpgraderSettings::WorkFolder() const {
    return os::Paths::TempFolder() + "$$" + FileNameBrand() + "$$";
}

bool UpgraderSettings::SetSectionLimits(const SectionLimits& limits) {
    if (limits.minBytesPerSecond <= 0 || limits.lowSpeedSeconds <= 0 || limits.deadlineSeconds <= 0) {
        return false;
    }
    m_sectionLimits = limits;
    return true;
}
