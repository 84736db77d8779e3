/*
 * Uses lstat, so a symbolic link yields its own identity, not its target's.
 */
#include <sys/stat.h>

#include "os/FileIdentity.h"

namespace os {

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace os
