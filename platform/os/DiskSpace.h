#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace os {

class DiskSpace {
public:
    // Bytes available to this user on the file system that holds `path`; nullopt when it cannot be
    // asked (the path does not exist).
    static std::optional<uint64_t> FreeBytes(const std::string& path);
};

}  // namespace os
