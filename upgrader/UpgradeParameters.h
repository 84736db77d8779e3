#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The values the host hands the upgrader in its JSON parameter file. Every member starts at its
// default, and a key that is missing or holds another JSON type keeps it. A plain value.
struct UpgradeParameters {
    bool isUpdater = false;
    std::wstring brand = L"unknown";
    int32_t lang = 0;
    std::wstring path;
    std::wstring proxyServer;
    std::wstring proxyId;
    std::wstring proxyPass;
    std::wstring downloadInfoUrl;
    // The "downloadinfobackupurl" array as compact JSON text; empty unless a non-empty array was given.
    std::wstring downloadInfoBackupUrl;
    std::wstring downloadUrl;
    std::wstring version;

    // Reads the file named by the only argument (`args` excludes the program name) and deletes it once
    // read, whether or not it parses. No argument or an unreadable file gives the defaults (and an
    // unreadable file stays). Never throws.
    static UpgradeParameters FromCommandLine(const std::vector<std::string>& args);
    // Parses the text of a parameter file; what is taken before a parse failure stays taken.
    static UpgradeParameters FromText(const std::string& text);
};
