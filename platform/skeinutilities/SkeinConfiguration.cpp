/*
 * Holds the process-wide settings in one mutex-guarded JSON object, loads them from
 * SkeinConfiguration.json in a chosen folder and saves them back, and picks the per-user folders
 * for configuration and working files. ReadConfiguration replaces every value at once. Setters
 * change only the object in memory, and nothing reaches disk until WriteConfiguration. Both file
 * operations refuse folders that os::Paths::IsTrustedFolder rejects. Request deadlines are
 * range-checked each time they are read, not when the file is loaded.
 */
#include "SkeinConfiguration.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "StringConvert.h"
#include "os/AtomicFile.h"
#include "os/DebugSink.h"
#include "os/Paths.h"

namespace fs = std::filesystem;

namespace {

constexpr char kFileName[] = "SkeinConfiguration.json";
// Top-level member names in the file; renaming one makes existing files read as unset for that
// value.
constexpr char kBrand[] = "brand";
constexpr char kHostAppPath[] = "hostAppPath";
constexpr char kService[] = "service";
constexpr char kServerType[] = "serverType";
constexpr char kAppLang[] = "appLang";
constexpr char kServerBaseUrl[] = "serverBaseUrl";
constexpr char kStorageBaseUrl[] = "storageBaseUrl";
constexpr char kCaFile[] = "caFile";
// Names an object whose four members below are each expected to be whole numbers.
constexpr char kRequestDeadlines[] = "requestDeadlines";
constexpr char kReportMs[] = "reportMs";
constexpr char kManifestMs[] = "manifestMs";
constexpr char kTransferMs[] = "transferMs";
constexpr char kTransferFloor[] = "transferFloorBytesPerSecond";
// No request may be given more than a day, nor a floor rate beyond 1 GiB/s.
constexpr int64_t kMaxDeadlineMs = int64_t{24} * 3600 * 1000;
constexpr int64_t kMaxFloorBytesPerSecond = int64_t{1} << 30;

// The process-wide values. Kept as the JSON object of the file so that members written by newer
// versions or by hand survive a read-modify-write.
struct Store {
    std::mutex mutex;
    // Set only by SetLocalDirectory; while it is empty, the per-user default folder is used.
    std::wstring localDirectory;
    // Starts as an empty object, so a store never loaded from a file writes only the members that
    // have been set.
    Json::Value values{Json::objectValue};
};

// A function-local static, so it is built on first use by whichever caller comes first.
Store& GetStore() {
    static Store store;
    return store;
}

// Members that are not strings, such as numbers or the deadlines object, read as empty text, just
// like absent ones.
std::string GetValue(const char* key) {
    Store& store = GetStore();
    std::lock_guard lock(store.mutex);
    // The const lookup: asking for an unset value must not add it (as null) to what is written.
    const Json::Value& value = std::as_const(store.values)[key];
    try {
        return value.isString() ? value.asString() : std::string();
    } catch (...) {
        return {};
    }
}

void SetValue(const char* key, const std::string& text) {
    Store& store = GetStore();
    std::lock_guard lock(store.mutex);
    // Replaces any existing member of that name, whatever its type was.
    store.values[key] = text;
}

// One configured number of the deadlines object: kept when it is a whole number in [1, most].
void ReadBounded(const Json::Value& object, const char* key, int64_t most, int64_t& value) {
    const Json::Value& member = object[key];
    // An absent member keeps the default and logs nothing; only a present but unusable one is
    // reported.
    if (member.isNull()) {
        return;
    }
    // Only whole numbers pass, so 1500.5, "1500" and 0 are all rejected. For example, a reportMs
    // of 90000000 is over the one-day bound of 86400000, so it is logged and the default stays.
    if (!member.isIntegral() || member.asInt64() < 1 || member.asInt64() > most) {
        os::DebugOutput(std::string("[SkeinConfiguration] requestDeadlines.") + key +
                        " is not a whole number in range; the default holds");
        return;
    }
    value = member.asInt64();
}

// Starts from the RequestDeadlines defaults and overrides each member on its own, so one bad value
// does not discard the others; a member that is not an object leaves every default.
RequestDeadlines CheckedDeadlines(const Json::Value& object) {
    RequestDeadlines deadlines;
    if (!object.isObject()) {
        return deadlines;
    }
    // The durations are copied to plain integers because ReadBounded takes an int64_t by
    // reference; the floor is one already and is passed directly.
    int64_t report = deadlines.report.count();
    int64_t manifest = deadlines.manifest.count();
    int64_t transfer = deadlines.transfer.count();
    ReadBounded(object, kReportMs, kMaxDeadlineMs, report);
    ReadBounded(object, kManifestMs, kMaxDeadlineMs, manifest);
    ReadBounded(object, kTransferMs, kMaxDeadlineMs, transfer);
    ReadBounded(object, kTransferFloor, kMaxFloorBytesPerSecond, deadlines.transferFloorBytesPerSecond);
    deadlines.report = std::chrono::milliseconds(report);
    deadlines.manifest = std::chrono::milliseconds(manifest);
    deadlines.transfer = std::chrono::milliseconds(transfer);
    return deadlines;
}

// The folder above "kestrel/Skein" that belongs to this user alone; nothing when the environment
// names none.
std::optional<fs::path> UserConfigBase() {
    // XDG_CONFIG_HOME counts only when it is an absolute path. A relative or empty value falls
    // through to HOME, for example HOME=/home/a gives /home/a/.config.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return fs::path(config);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return fs::path(home) / ".config";
    }
    return std::nullopt;
}

// The same folder for every user of the machine, used only when no per-user base is known.
fs::path SharedDirectory() { return fs::path("/tmp") / "kestrel" / "Skein"; }

std::wstring DefaultDirectory() {
    const std::optional<fs::path> base = UserConfigBase();
    // Appends the two fixed folder names to the per-user base, else returns the shared folder
    // unchanged.
    return StringToWString((base ? *base / "kestrel" / "Skein" : SharedDirectory()).string());
}

// The directory set for this process, else the per-user default; nothing when neither is known or it
// is the shared fall-back (which the helper hands on as it is when it knows no user folder either).
std::optional<fs::path> UserDirectory() {
    fs::path directory;
    {
        Store& store = GetStore();
        std::lock_guard lock(store.mutex);
        directory = WStringToString(store.localDirectory);
    }
    if (directory.empty()) {
        // With no folder set, the default is used only when it is really per-user, since
        // DefaultDirectory would otherwise return the shared folder.
        if (!UserConfigBase()) {
            return std::nullopt;
        }
        directory = WStringToString(DefaultDirectory());
    }
    // Both sides are normalised and given a trailing separator, so the shared folder written with
    // a final slash, doubled slashes or a "." part still matches. A local folder set to the shared
    // one is refused as well.
    if ((directory / "").lexically_normal() == SharedDirectory() / "") {
        return std::nullopt;
    }
    return directory;
}

fs::path ResolveDirectory(const std::wstring& dir) {
    // An empty argument means the folder set for this process, or the per-user default when none
    // is set.
    const std::wstring chosen = dir.empty() ? SkeinConfiguration::GetLocalDirectory() : dir;
    return fs::path(WStringToString(chosen));
}

bool ReadFile(const fs::path& path, std::string& text) {
    // Reads the whole file as bytes. A missing file or a read error returns false and leaves text
    // untouched.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        return false;
    }
    text = buffer.str();
    return true;
}

}  // namespace

bool SkeinConfiguration::ReadConfiguration(const std::wstring& dir) {
    try {
        const fs::path directory = ResolveDirectory(dir);
        // A folder that someone else can write may hold their file: its server addresses would
        // send the user's logs elsewhere.
        if (!os::Paths::IsTrustedFolder(directory.string())) {
            return false;
        }
        const fs::path file = directory / kFileName;
        std::string text;
        if (!ReadFile(file, text)) {
            return false;
        }
        Json::CharReaderBuilder builder;
        Json::Value parsed;
        std::string errors;
        std::istringstream stream(text);
        // The top level must be an object, so valid JSON that is an array or a number is logged as
        // malformed too.
        if (!Json::parseFromStream(builder, stream, &parsed, &errors) || !parsed.isObject()) {
            os::DebugOutput("[SkeinConfiguration] ignoring malformed " + file.string());
            return false;
        }
        Store& store = GetStore();
        std::lock_guard lock(store.mutex);
        // The whole object is replaced: values set in memory before the read are lost, and members
        // absent from the file become unset.
        store.values = std::move(parsed);
        return true;
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[SkeinConfiguration] read failed: ") + e.what());
    } catch (...) {
    }
    return false;
}

bool SkeinConfiguration::WriteConfiguration(const std::wstring& dir) {
    try {
        const fs::path directory = ResolveDirectory(dir);
        // An empty path would resolve against the current working folder, so it is refused.
        if (directory.empty()) {
            return false;
        }
        std::error_code error;
        // A missing folder is created along with its parents. Only the last folder is limited to
        // its owner, and whether that took effect is left to the trust check that follows.
        if (!fs::is_directory(directory, error)) {
            fs::create_directories(directory, error);
            if (error) {
                os::DebugOutput("[SkeinConfiguration] cannot create " + directory.string());
                return false;
            }
            fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, error);
        }
        if (!os::Paths::IsTrustedFolder(directory.string())) {
            return false;
        }
        std::string text;
        {
            // The text is built under the lock and written after releasing it, so slow disk access
            // does not block getters and setters.
            Store& store = GetStore();
            std::lock_guard lock(store.mutex);
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "  ";
            // Text as it was given: a host path need not be valid UTF-8, and must read back the same.
            builder["emitUTF8"] = true;
            text = Json::writeString(builder, store.values) + "\n";
        }
        return os::AtomicFile::Replace((directory / kFileName).string(), text);
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[SkeinConfiguration] write failed: ") + e.what());
    } catch (...) {
    }
    return false;
}

// Reads under the lock but works out the default outside it, because DefaultDirectory only reads
// the environment.
std::wstring SkeinConfiguration::GetLocalDirectory() {
    {
        Store& store = GetStore();
        std::lock_guard lock(store.mutex);
        if (!store.localDirectory.empty()) {
            return store.localDirectory;
        }
    }
    return DefaultDirectory();
}

// Unlike GetLocalDirectory, this never falls back to the shared folder. The answer is either a
// per-user folder that exists and passes the trust check, or empty text.
std::wstring SkeinConfiguration::GetWorkDirectory() {
    try {
        const std::optional<fs::path> directory = UserDirectory();
        if (!directory) {
            // The shared fall-back would let another user of the machine swap the files between their
            // check and their use.
            os::DebugOutput(
                "[SkeinConfiguration] no folder of this user is known (XDG_CONFIG_HOME and "
                "HOME unset): working files are refused");
            return std::wstring();
        }
        std::error_code error;
        if (!fs::is_directory(*directory, error)) {
            // Parent folders are created with default permissions. The last folder is made by
            // EnsurePrivateFolder, and if that fails, for example because a parent could not be
            // created, the result is empty text.
            fs::create_directories(directory->parent_path(), error);
            if (!os::Paths::EnsurePrivateFolder(directory->string())) {
                return std::wstring();
            }
        }
        if (!os::Paths::IsTrustedFolder(directory->string())) {
            os::DebugOutput("[SkeinConfiguration] working files are refused in " + directory->string());
            return std::wstring();
        }
        return StringToWString(directory->string());
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[SkeinConfiguration] no working folder: ") + e.what());
    } catch (...) {
    }
    return std::wstring();
}

void SkeinConfiguration::SetLocalDirectory(const std::wstring& dir) {
    Store& store = GetStore();
    std::lock_guard lock(store.mutex);
    store.localDirectory = dir;
}

// Text settings are stored as UTF-8 and converted to and from wide strings on each call; the URLs
// and the CA file path stay narrow strings.
std::wstring SkeinConfiguration::GetBrandName() { return StringToWString(GetValue(kBrand)); }
void SkeinConfiguration::SetBrandName(const std::wstring& brand) { SetValue(kBrand, WStringToString(brand)); }
std::wstring SkeinConfiguration::GetHostAppPath() { return StringToWString(GetValue(kHostAppPath)); }
void SkeinConfiguration::SetHostAppPath(const std::wstring& path) {
    SetValue(kHostAppPath, WStringToString(path));
}
std::wstring SkeinConfiguration::GetServiceName() { return StringToWString(GetValue(kService)); }
void SkeinConfiguration::SetServiceName(const std::wstring& service) {
    SetValue(kService, WStringToString(service));
}
std::wstring SkeinConfiguration::GetServerType() { return StringToWString(GetValue(kServerType)); }
void SkeinConfiguration::SetServerType(const std::wstring& server) {
    SetValue(kServerType, WStringToString(server));
}
std::wstring SkeinConfiguration::GetAppLang() { return StringToWString(GetValue(kAppLang)); }
void SkeinConfiguration::SetAppLang(const std::wstring& lang) { SetValue(kAppLang, WStringToString(lang)); }

std::string SkeinConfiguration::GetServerBaseUrl() { return GetValue(kServerBaseUrl); }
void SkeinConfiguration::SetServerBaseUrl(const std::string& url) { SetValue(kServerBaseUrl, url); }
std::string SkeinConfiguration::GetStorageBaseUrl() { return GetValue(kStorageBaseUrl); }
void SkeinConfiguration::SetStorageBaseUrl(const std::string& url) { SetValue(kStorageBaseUrl, url); }
std::string SkeinConfiguration::GetCaFile() { return GetValue(kCaFile); }
void SkeinConfiguration::SetCaFile(const std::string& path) { SetValue(kCaFile, path); }

RequestDeadlines SkeinConfiguration::GetRequestDeadlines() {
    // The member is copied out under the lock and checked after releasing it, so checking never
    // holds the mutex.
    Json::Value object;
    {
        Store& store = GetStore();
        std::lock_guard lock(store.mutex);
        object = std::as_const(store.values)[kRequestDeadlines];
    }
    try {
        return CheckedDeadlines(object);
    } catch (...) {
        // Any exception while checking gives all the defaults, not the members read before the
        // throw.
        return {};
    }
}

// Writes all four members over any existing object, so other members it held are dropped. Values
// are stored unchecked, and the bounds apply only when they are read back: a report of 0 ms
// written here reads back as the default.
void SkeinConfiguration::SetRequestDeadlines(const RequestDeadlines& deadlines) {
    try {
        Json::Value object(Json::objectValue);
        object[kReportMs] = static_cast<Json::Int64>(deadlines.report.count());
        object[kManifestMs] = static_cast<Json::Int64>(deadlines.manifest.count());
        object[kTransferMs] = static_cast<Json::Int64>(deadlines.transfer.count());
        object[kTransferFloor] = static_cast<Json::Int64>(deadlines.transferFloorBytesPerSecond);
        Store& store = GetStore();
        std::lock_guard lock(store.mutex);
        store.values[kRequestDeadlines] = object;
    } catch (...) {
    }
}

std::wstring SkeinConfiguration::GetAppName() { return L"Skeinery"; }

std::wstring SkeinConfiguration::GetAppTitleName() { return L"Kestrel Log Collection"; }

// Takes the text after the last '/' or '\', so both separators work: C:\App\host.exe gives
// host.exe. An empty path, or one that ends in a separator, gives the fixed default name.
std::wstring SkeinConfiguration::GetHostAppName() {
    const std::wstring path = GetHostAppPath();
    const size_t slash = path.find_last_of(L"/\\");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return name.empty() ? L"KESTREL" : name;
}

// The user name from USER, or else LOGNAME, makes the pipe name unique to each user. Every byte
// outside letters, digits, '.', '_' and '-' becomes '_', so a UTF-8 letter turns into one '_' per
// byte: "jö" gives base_j__ and "d e" gives base_d_e. With neither variable set, the result is
// base_user.
std::wstring SkeinConfiguration::GetPipeName(const std::wstring& base) {
    std::string user;
    for (const char* variable : {"USER", "LOGNAME"}) {
        if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
            user = value;
            break;
        }
    }
    std::wstring suffix;
    for (const char c : user) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        suffix.push_back(plain ? static_cast<wchar_t>(c) : L'_');
    }
    if (suffix.empty()) {
        suffix = L"user";
    }
    return base + L"_" + suffix;
}
