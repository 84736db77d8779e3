#pragma once

#include <string>

#include "RequestDeadlines.h"
#include "SkeinExport.h"

// The shared configuration of the helper and the tool: one JSON file, "SkeinConfiguration.json", in
// a configuration directory. The helper fills it and writes it; the tool, started with the same
// directory, reads it back.
//
// File format (UTF-8 JSON object; every member optional, every value a string):
//   "brand"          brand text (SkeinParser::ParseBrandToString(brand, true))
//   "hostAppPath"    full path of the host client executable
//   "service"        service text (SkeinParser::ParseServiceToString)
//   "serverType"     server text (SkeinParser::ParseServerToString)
//   "appLang"        language text (SkeinParser::ParseLangIDToString)
//   "serverBaseUrl"  overrides the command and feedback server's base address of every server type,
//                    e.g. "http://127.0.0.1:8080" for a private or local server (see SkeinEnv.h)
//   "storageBaseUrl" overrides the log storage server's base address; when absent, "serverBaseUrl"
//                    (if set) serves for storage too
//   "caFile"         PEM file of the certificate authorities that HTTPS peers are verified against,
//                    instead of the system store
//   "requestDeadlines" (an object of whole numbers, the one member that is not a string) overrides the
//                    request deadlines: "reportMs", "manifestMs", "transferMs",
//                    "transferFloorBytesPerSecond" (see RequestDeadlines.h); a member that is missing,
//                    not a number or out of range keeps its default
// Members this library does not know are kept as they are when the file is written again. The file
// is replaced atomically and created with mode 0600 (it may hold secrets), its directory with 0700.
//
// Thread rules: every function may be called from any thread; the values live in one process-wide
// store behind a lock. Failures are return values; nothing throws.
class SKEIN_API SkeinConfiguration {
public:
    SkeinConfiguration() = delete;

    // Loads the file in `dir` (GetLocalDirectory() when `dir` is empty). On success every value is
    // replaced by the file's (a missing member reads as empty); on failure (no file, unreadable, not
    // a JSON object, a folder that is not trusted) nothing changes and the result is false. The folder
    // is trusted when it is this user's and no one else may write to it, nor replace it (see
    // os::Paths::IsTrustedFolder); a folder in a shared place such as /tmp that another user made
    // is refused.
    static bool ReadConfiguration(const std::wstring& dir);
    // Writes every value into the file in `dir` (GetLocalDirectory() when empty), creating the
    // directory (mode 0700). False when the directory is not trusted (as for reading) or the file
    // cannot be written; a failed write leaves any earlier file intact. Writes at once, from threads
    // or processes, each replace the whole file: the last one wins and none is torn.
    static bool WriteConfiguration(const std::wstring& dir);

    // The configuration directory; when none was set (or an empty one), the per-user default
    // $XDG_CONFIG_HOME/kestrel/Skein (else $HOME/.config/kestrel/Skein).
    static std::wstring GetLocalDirectory();
    // The configuration directory as the folder of working files (the tool's state, packages of logs,
    // the unpacked update): created with mode 0700 when missing, and given only when it passes the
    // same trust check as the configuration. Empty, with a debug line, when it does not or when no
    // folder of this user is known (none set, and neither XDG_CONFIG_HOME nor HOME): the shared
    // fall-back of GetLocalDirectory is never a place for files that are checked and then used.
    static std::wstring GetWorkDirectory();
    static void SetLocalDirectory(const std::wstring& dir);

    static std::wstring GetBrandName();
    static void SetBrandName(const std::wstring& brand);
    static std::wstring GetHostAppPath();
    static void SetHostAppPath(const std::wstring& path);
    static std::wstring GetServiceName();
    static void SetServiceName(const std::wstring& service);
    static std::wstring GetServerType();
    static void SetServerType(const std::wstring& server);
    static std::wstring GetAppLang();
    static void SetAppLang(const std::wstring& lang);

    // Overrides of the server base addresses and the CA file (see the file format above); empty
    // means "no override".
    static std::string GetServerBaseUrl();
    static void SetServerBaseUrl(const std::string& url);
    static std::string GetStorageBaseUrl();
    static void SetStorageBaseUrl(const std::string& url);
    static std::string GetCaFile();
    static void SetCaFile(const std::string& path);
    // The deadlines in force: the configured ones, each checked, else the defaults.
    static RequestDeadlines GetRequestDeadlines();
    static void SetRequestDeadlines(const RequestDeadlines& deadlines);

    // "Skeinery": the tool's name, also the name of its single-instance lock.
    static std::wstring GetAppName();
    // The text of the tool's title bar.
    static std::wstring GetAppTitleName();
    // The file name of the host client executable (the last component of GetHostAppPath()), or
    // "KESTREL" when no path is set.
    static std::wstring GetHostAppName();

    // The full pipe name both sides use for a base name such as "\\.\Pipe\Skein": the base followed
    // by "_" and the signed-in user's name (letters, digits, '.', '_' and '-' only), so that two
    // users on one machine never share a pipe.
    static std::wstring GetPipeName(const std::wstring& base);
};
