/*
 * Multiplies the blocks statvfs reports as available to unprivileged users by the fragment size.
 */
#include <sys/statvfs.h>

#include "os/DiskSpace.h"

namespace os {

std::optional<uint64_t> DiskSpace::FreeBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace os
