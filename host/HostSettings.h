#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "HostUpdateSettings.h"

// What the host stand-in tells log collection about its user and environment, read from a JSON
// settings file:
//   {
//     "userNo": "10001",                           required
//     "cookie": "KESTREL_LOC=jp1; session=...",    required; never printed
//     "logDir": "/path/to/logs",                   required
//     "skeinRootDir": "/path/to/Skein",            default: the "Skein" folder beside KESTREL
//     "configDir": "/path/to/config",              default: empty (the shared default folder)
//     "serviceAppPath": "/path/to/KESTREL",        default: this program's path
//     "brand": 0, "serverType": 4, "appLang": 0,   defaults 0, 4 (local), 0
//     "userAgent": "KESTREL/1.0.0.1", "deviceLanguage": "en-US",
//     "serverBaseUrl": "http://127.0.0.1:PORT",    command and feedback server (the reference server)
//     "storageBaseUrl": "http://127.0.0.1:PORT/storage"   default: serverBaseUrl + "/storage"
//     "update": { ... }                            what the update road hands the upgrader
//   }                                              (HostUpdateSettings.h)
// A plain value; checked once by Load.
struct HostSettings {
    std::string userNo;
    std::string cookie;
    std::string logDir;
    std::string skeinRootDir;
    std::string configDir;
    std::string serviceAppPath;
    int32_t brand = 0;
    int32_t serverType = 4;
    int32_t appLang = 0;
    std::string userAgent = "KESTREL/1.0.0.1";
    std::string deviceLanguage = "en-US";
    std::string serverBaseUrl;
    std::string storageBaseUrl;
    HostUpdateSettings update;

    // Reads and checks the file; on failure returns nothing and puts the reason in `error`.
    // `hostDir` and `hostPath` fill the defaults that depend on where the host runs.
    static std::optional<HostSettings> Load(const std::filesystem::path& file,
                                            const std::filesystem::path& hostDir,
                                            const std::filesystem::path& hostPath, std::string& error);

    // Puts the server addresses into the shared configuration file in configDir (keeping the members
    // already there), so the helper and the tool talk to the configured servers. The file is written
    // whole under a temporary name, renamed, and readable only by its owner.
    bool WriteServerAddresses(std::string& error) const;
};
