#include <fcntl.h>
#include <json/json.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "os/AtomicFile.h"
#include "os/DebugSink.h"
#include "os/Paths.h"
#include "os/Registry.h"
#include "os/UniqueFd.h"
#include "os/Utf8.h"

namespace os {
namespace {

const char* HiveName(RegistryHive hive) {
    return hive == RegistryHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

enum class LoadOutcome { Read, Missing, Unparsable, Failed };

// The file's bytes in `text`. Only a file that does not exist is missing: any other failure (no
// permission, no descriptor left, an I/O error, something that is not a regular file) means values
// may be there that this process cannot see, so the caller must not act as if there were none.
LoadOutcome ReadWhole(const std::string& path, std::string& text) {
    // Non-blocking, so that a FIFO planted in the file's place cannot hang the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.IsValid()) {
        if (errno == ENOENT) {
            return LoadOutcome::Missing;
        }
        DebugOutput("[os] cannot open the registry file " + path + ": " + std::strerror(errno));
        return LoadOutcome::Failed;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        DebugOutput("[os] the registry file is not a regular file: " + path);
        return LoadOutcome::Failed;
    }
    char buffer[8192];
    while (true) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof(buffer));
        if (got == 0) {
            return LoadOutcome::Read;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            DebugOutput("[os] cannot read the registry file " + path + ": " + std::strerror(errno));
            return LoadOutcome::Failed;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// The whole file as a JSON object in `root`; an empty object unless the file was read and parsed.
LoadOutcome Load(const std::string& path, Json::Value& root) {
    root = Json::Value(Json::objectValue);
    std::string text;
    const LoadOutcome outcome = ReadWhole(path, text);
    if (outcome != LoadOutcome::Read) {
        return outcome;
    }
    Json::CharReaderBuilder builder;
    Json::Value parsed;
    std::string errors;
    bool read = false;
    try {
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        read = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
    } catch (const std::exception&) {
        // jsoncpp throws on nesting deeper than its limit: a file that does not parse.
    }
    if (!read || !parsed.isObject()) {
        return LoadOutcome::Unparsable;
    }
    root = std::move(parsed);
    return LoadOutcome::Read;
}

// Moves an unparsable registry file to a name of its own beside it, so that the next write does not
// destroy values that someone may still recover by hand. False when it cannot be moved.
bool KeepAside(const std::string& path) {
    const std::string aside =
        path + ".unreadable." + std::to_string(::time(nullptr)) + "." + std::to_string(::getpid());
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        DebugOutput("[os] registry file unreadable and cannot be kept aside: " + path + ": " +
                    std::strerror(errno));
        return false;
    }
    DebugOutput("[os] registry file unreadable, kept aside as " + aside);
    return true;
}

// Creates every missing folder of `path` (mode 0700).
bool MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            DebugOutput("[os] cannot create " + part + ": " + std::strerror(errno));
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

}  // namespace

Registry Registry::Default() { return Registry(Paths::ConfigFolder() + "/registry.json"); }

std::optional<std::wstring> Registry::ReadString(RegistryHive hive, std::wstring_view key,
                                                 std::wstring_view valueName) const {
    try {
        Json::Value root;
        const LoadOutcome outcome = Load(m_filePath, root);
        if (outcome == LoadOutcome::Failed) {
            return std::nullopt;
        }
        if (outcome == LoadOutcome::Unparsable) {
            DebugOutput("[os] registry file unreadable, ignored: " + m_filePath);
        }
        const Json::Value* keys = root.find(HiveName(hive), HiveName(hive) + std::strlen(HiveName(hive)));
        if (keys == nullptr || !keys->isObject()) {
            return std::nullopt;
        }
        const std::string keyText = ToUtf8(key);
        const Json::Value* values = keys->find(keyText.data(), keyText.data() + keyText.size());
        if (values == nullptr || !values->isObject()) {
            return std::nullopt;
        }
        const std::string nameText = ToUtf8(valueName);
        const Json::Value* value = values->find(nameText.data(), nameText.data() + nameText.size());
        if (value == nullptr || !value->isString()) {
            return std::nullopt;
        }
        return FromUtf8(value->asString());
    } catch (const std::exception& e) {
        DebugOutput(std::string("[os] registry read failed: ") + e.what());
        return std::nullopt;
    }
}

bool Registry::WriteString(RegistryHive hive, std::wstring_view key, std::wstring_view valueName,
                           std::wstring_view data) const {
    try {
        const std::string folder = Paths::FolderOf(m_filePath);
        if (folder != m_filePath && !MakeFolders(folder)) {
            return false;
        }
        // Serialises read-modify-write across processes; the data file itself is only ever replaced.
        const std::string lockPath = m_filePath + ".lock";
        UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock.IsValid()) {
            DebugOutput("[os] cannot open " + lockPath + ": " + std::strerror(errno));
            return false;
        }
        while (::flock(lock.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                DebugOutput("[os] cannot lock " + lockPath + ": " + std::strerror(errno));
                return false;
            }
        }
        Json::Value root;
        const LoadOutcome outcome = Load(m_filePath, root);
        // Writing one value over a file that could not be read would drop every other value in it.
        if (outcome == LoadOutcome::Failed ||
            (outcome == LoadOutcome::Unparsable && !KeepAside(m_filePath))) {
            return false;
        }
        Json::Value& keys = root[HiveName(hive)];
        if (!keys.isObject()) {
            keys = Json::Value(Json::objectValue);
        }
        Json::Value& values = keys[ToUtf8(key)];
        if (!values.isObject()) {
            values = Json::Value(Json::objectValue);
        }
        values[ToUtf8(valueName)] = ToUtf8(data);
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "  ";
        // Other writers' values go back byte for byte, even text that is not valid UTF-8.
        writer["emitUTF8"] = true;
        return AtomicFile::Replace(m_filePath, Json::writeString(writer, root) + "\n");
    } catch (const std::exception& e) {
        DebugOutput(std::string("[os] registry write failed: ") + e.what());
        return false;
    }
}

}  // namespace os
