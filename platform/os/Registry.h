#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace os {

enum class RegistryHive {
    CurrentUser,   // "HKEY_CURRENT_USER"
    LocalMachine,  // "HKEY_LOCAL_MACHINE"
};

// String values by hive, key and value name, kept in one JSON file:
//   { "HKEY_CURRENT_USER": { "<key>": { "<value name>": "<data>" } } }
// Writes replace the file atomically (temporary file, then rename) under an flock on a side lock file,
// so concurrent writers in several processes never lose each other's values or leave a torn file.
// Reads of a missing or unparsable file find nothing; a write never replaces an unparsable file
// silently: it is first kept aside as "<file>.unreadable.<time>.<pid>" (named in the debug output).
// Only a file that does not exist counts as missing: when the file is there but cannot be opened or
// read (no permission, no descriptor left, an I/O error, not a regular file), reads find nothing and
// writes fail, leaving the file as it is.
// Safe from any thread.
class Registry {
public:
    explicit Registry(std::string filePath) : m_filePath(std::move(filePath)) {}
    // The user's registry: Paths::ConfigFolder() + "/registry.json".
    static Registry Default();

    std::optional<std::wstring> ReadString(RegistryHive hive, std::wstring_view key,
                                           std::wstring_view valueName) const;
    // Creates the folder and the file as needed (mode 0600). False on failure (logged).
    bool WriteString(RegistryHive hive, std::wstring_view key, std::wstring_view valueName,
                     std::wstring_view data) const;

    const std::string& FilePath() const { return m_filePath; }

private:
    std::string m_filePath;
};

}  // namespace os
