/*
 * Writes a zip archive by hand. For each entry it appends a local header and the unchanged bytes
 * to the archive, and builds the matching central directory entry in a second string. Once every
 * entry is out, the directory and the end record are appended. Every number is little-endian, as
 * zip stores it.
 */
#include "testing/StoredZip.h"

#include <Poco/Checksum.h>

#include <cstdint>

namespace testsupport {
namespace {

// Low byte first; only the low 16 bits of value are kept.
void Put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

}  // namespace

std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    constexpr uint32_t kVersionNeeded = 20;
    // Version made by: the high byte 3 marks Unix, which tells readers to take the file mode from
    // the external attributes.
    constexpr uint32_t kMadeOnUnix = (3 << 8) | 30;
    constexpr uint32_t kDosDate1980 = 0x21;
    std::string archive;
    std::string directory;
    for (const auto& [name, content] : entries) {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(content.data(), static_cast<unsigned>(content.size()));
        // A name ending in '/' is a folder, and the empty name is a plain file.
        const bool folder = !name.empty() && name.back() == '/';
        const uint32_t mode = folder ? 040755 : 0100644;
        // Where this entry's local header starts, which its directory entry must record; 32 bits,
        // like the sizes.
        const auto offset = static_cast<uint32_t>(archive.size());
        const auto size = static_cast<uint32_t>(content.size());

        // Local header: signature, version, flags, method 0 for stored, time, date, CRC-32, then
        // compressed and uncompressed sizes, equal because nothing is compressed.
        Put32(archive, 0x04034b50);
        Put16(archive, kVersionNeeded);
        Put16(archive, 0);  // flags
        Put16(archive, 0);  // stored
        Put16(archive, 0);  // time
        Put16(archive, kDosDate1980);
        Put32(archive, crc.checksum());
        Put32(archive, size);
        Put32(archive, size);
        Put16(archive, static_cast<uint32_t>(name.size()));
        // No extra field, so the name is followed directly by the content.
        Put16(archive, 0);
        archive += name;
        archive += content;

        // Central directory entry: the same fields as the local header, plus version made by,
        // comment, disk, attributes and the header's offset.
        Put32(directory, 0x02014b50);
        Put16(directory, kMadeOnUnix);
        Put16(directory, kVersionNeeded);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, kDosDate1980);
        Put32(directory, crc.checksum());
        Put32(directory, size);
        Put32(directory, size);
        Put16(directory, static_cast<uint32_t>(name.size()));
        Put16(directory, 0);  // extra
        Put16(directory, 0);  // comment
        Put16(directory, 0);  // disk
        Put16(directory, 0);  // internal attributes
        // External attributes carry the Unix mode in the high 16 bits and, for folders, the DOS
        // directory bit 0x10; a file gets 0100644 shifted up with 0 below.
        Put32(directory, (mode << 16) | (folder ? 0x10 : 0));
        Put32(directory, offset);
        directory += name;
    }
    const auto directoryOffset = static_cast<uint32_t>(archive.size());
    archive += directory;
    // End record: both disk numbers 0, the entry count for this disk and in all, the directory
    // size and where it starts, and an empty comment.
    Put32(archive, 0x06054b50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put32(archive, static_cast<uint32_t>(directory.size()));
    Put32(archive, directoryOffset);
    Put16(archive, 0);
    return archive;
}

}  // namespace testsupport
