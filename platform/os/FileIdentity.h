#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace os {

// What tells one file from another on this machine: the same identity is the same file, under any
// name it is renamed to, for as long as it exists.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (links are not followed); nullopt when there is none.
std::optional<FileIdentity> IdentityOf(const std::string& path);

}  // namespace os
