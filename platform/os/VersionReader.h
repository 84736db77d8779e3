#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace os {

// Four-number versions (major, minor, build, revision) of a file.
struct FileVersions {
    std::array<uint32_t, 4> file{};
    std::array<uint32_t, 4> product{};
};

// Reads the version stamp of a file: the "Kestrel" ELF note (type 1, four 32-bit numbers) that every
// library and program we build carries (file and product versions are the same number), or the
// VS_FIXEDFILEINFO of a PE file's version resource (file and product versions as stored, each 16-bit
// half widened). Nullopt for a file without a stamp, unreadable or malformed. Reads are bounded by the
// file's size; nothing the file says is trusted. Safe from any thread.
class VersionReader {
public:
    static std::optional<FileVersions> Read(const std::string& path);
    // The same from the file's bytes in memory (a mapping), which must outlive the call only.
    static std::optional<FileVersions> Read(std::span<const unsigned char> bytes);
    // "a.b.c.d".
    static std::string ToString(const std::array<uint32_t, 4>& version);
};

}  // namespace os
