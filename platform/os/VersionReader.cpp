/*
 * Finds a file's version stamp by reading only the bytes it needs through FileBytes, which checks
 * every read against the size whether the bytes come from a stream or from memory. ReadStamp
 * dispatches on the first four bytes to ReadElf or ReadPe. ReadElf collects note segments and note
 * sections and lets FindNote walk each block for the named version note. ReadPe follows the
 * headers to the resource section, descends its three directory levels with ResourceEntry, maps
 * addresses to file offsets with RvaToOffset and scans the version resource for the fixed-info
 * signature.
 */
#include "os/VersionReader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

namespace os {
namespace {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kResourceTypeVersion = 16;
// A note block larger than this is skipped rather than read, so a header stating a huge size
// cannot make the reader allocate it.
constexpr uint64_t kMaxNoteBytes = 1u << 20;
// The version resource is read up to this many bytes; a larger stated size is cut to it, not
// refused.
constexpr uint32_t kMaxVersionResource = 1u << 16;
// sizeof counts the terminating NUL, so the name compared in FindNote is 8 bytes, as stored in the
// note's name size.
constexpr char kNoteName[] = "Kestrel";
constexpr uint32_t kNoteTypeVersion = 1;

// Bounded random access to a file, or to its bytes in memory: every read is checked against the size.
class FileBytes {
public:
    // A file that cannot be opened leaves the size 0, so every Read fails; IsOpen lets ReadStamp
    // tell this apart.
    explicit FileBytes(const std::string& path) : m_in(path, std::ios::binary) {
        if (m_in) {
            m_in.seekg(0, std::ios::end);
            m_size = static_cast<uint64_t>(m_in.tellg());
        }
    }
    explicit FileBytes(std::span<const unsigned char> bytes) : m_bytes(bytes.data()), m_size(bytes.size()) {}
    bool IsOpen() const { return m_bytes != nullptr || static_cast<bool>(m_in); }

    bool Read(uint64_t offset, void* out, uint64_t size) {
        // The second test subtracts instead of adding, so offset + size cannot wrap: offset 10
        // with size UINT64_MAX on a 100-byte file is refused.
        if (offset > m_size || size > m_size - offset) {
            return false;
        }
        if (m_bytes != nullptr) {
            std::memcpy(out, m_bytes + offset, size);
            return true;
        }
        // clear() drops the eof or fail state an earlier short read left, which would otherwise
        // make the seek and read do nothing.
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(offset));
        m_in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
        // gcount is compared as well, since the file may have shrunk after its size was taken.
        return static_cast<uint64_t>(m_in.gcount()) == size;
    }
    std::optional<std::vector<unsigned char>> ReadBlock(uint64_t offset, uint64_t size) {
        // The buffer is allocated at full size before Read checks the bounds; ReadElf and ReadPe
        // cap the sizes they pass.
        std::vector<unsigned char> block(size);
        if (!Read(offset, block.data(), size)) {
            return std::nullopt;
        }
        return block;
    }
    template <typename T>
    std::optional<T> Le(uint64_t offset) {
        unsigned char bytes[sizeof(T)];
        if (!Read(offset, bytes, sizeof(T))) {
            return std::nullopt;
        }
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            // Bytes are assembled least significant first whatever the host order: 34 12 read as
            // uint16_t give 0x1234.
            value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
        }
        return value;
    }

private:
    std::ifstream m_in;
    const unsigned char* m_bytes = nullptr;  // not owned; outlives this object
    uint64_t m_size = 0;
};

// The same little-endian assembly for a buffer the caller has already read and bounds-checked.
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::optional<FileVersions> FindNote(const std::vector<unsigned char>& notes) {
    size_t at = 0;
    // Each note is a 12-byte header (name size, descriptor size, type) followed by name and
    // descriptor, each padded to 4 bytes: a name size of 5 takes (5+3)&~3 = 8 bytes.
    while (notes.size() - at >= 12) {
        const uint32_t nameSize = Le32(&notes[at]);
        const uint32_t descSize = Le32(&notes[at + 4]);
        const uint32_t type = Le32(&notes[at + 8]);
        const uint64_t nameSpace = (static_cast<uint64_t>(nameSize) + 3) & ~uint64_t{3};
        const uint64_t descSpace = (static_cast<uint64_t>(descSize) + 3) & ~uint64_t{3};
        const uint64_t nameAt = at + 12;
        // Both padded lengths are checked against what remains, by subtraction so nothing
        // overflows; a note reaching past the block ends the search, since later notes cannot be
        // located.
        if (nameSpace > notes.size() - nameAt || descSpace > notes.size() - nameAt - nameSpace) {
            return std::nullopt;
        }
        // Name with its NUL, type and a 16-byte descriptor of four 32-bit numbers must all match;
        // any other note is stepped over.
        if (nameSize == sizeof(kNoteName) && type == kNoteTypeVersion && descSize == 16 &&
            std::memcmp(&notes[nameAt], kNoteName, sizeof(kNoteName)) == 0) {
            const unsigned char* desc = &notes[nameAt + nameSpace];
            FileVersions versions;
            for (size_t i = 0; i < 4; ++i) {
                versions.file[i] = Le32(desc + 4 * i);
            }
            // The note carries one version, used for both.
            versions.product = versions.file;
            return versions;
        }
        at = nameAt + nameSpace + descSpace;
    }
    return std::nullopt;
}

std::optional<FileVersions> ReadElf(FileBytes& file) {
    unsigned char ident[16];
    // 64-bit little-endian only: every binary we build.
    if (!file.Read(0, ident, sizeof(ident)) || ident[4] != 2 || ident[5] != 1) {
        return std::nullopt;
    }
    struct Range {
        uint64_t offset, size;
    };
    std::vector<Range> ranges;
    // Fields of the 64-bit ELF header: program header table offset, entry size and entry count.
    const auto phOff = file.Le<uint64_t>(0x20);
    const auto phEntSize = file.Le<uint16_t>(0x36);
    const auto phNum = file.Le<uint16_t>(0x38);
    // Entries shorter than a 64-bit program header cannot hold the fields read below, so the table
    // is ignored; an entry whose fields lie past the file is skipped.
    if (phOff && phEntSize && phNum && *phEntSize >= 56) {
        for (uint16_t i = 0; i < *phNum; ++i) {
            const uint64_t at = *phOff + uint64_t{i} * *phEntSize;
            const auto type = file.Le<uint32_t>(at);
            const auto offset = file.Le<uint64_t>(at + 8);
            const auto size = file.Le<uint64_t>(at + 0x20);
            if (type && offset && size && *type == 4 /* PT_NOTE */) {
                ranges.push_back({*offset, *size});
            }
        }
    }
    // Section header table offset, entry size and count; entries shorter than 64 bytes make the
    // table ignored.
    const auto shOff = file.Le<uint64_t>(0x28);
    const auto shEntSize = file.Le<uint16_t>(0x3A);
    const auto shNum = file.Le<uint16_t>(0x3C);
    if (shOff && shEntSize && shNum && *shEntSize >= 64) {
        for (uint16_t i = 0; i < *shNum; ++i) {
            const uint64_t at = *shOff + uint64_t{i} * *shEntSize;
            const auto type = file.Le<uint32_t>(at + 4);
            const auto offset = file.Le<uint64_t>(at + 0x18);
            const auto size = file.Le<uint64_t>(at + 0x20);
            if (type && offset && size && *type == 7 /* SHT_NOTE */) {
                ranges.push_back({*offset, *size});
            }
        }
    }
    // Segment ranges come before section ranges and the first block holding the note wins;
    // oversized blocks and blocks reaching past the file are skipped, not fatal.
    for (const Range& range : ranges) {
        if (range.size > kMaxNoteBytes) {
            continue;
        }
        if (const auto notes = file.ReadBlock(range.offset, range.size)) {
            if (auto versions = FindNote(*notes)) {
                return versions;
            }
        }
    }
    return std::nullopt;
}

struct Section {
    uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

std::optional<uint64_t> RvaToOffset(const std::vector<Section>& sections, uint32_t rva) {
    for (const Section& s : sections) {
        // A section answers for addresses up to the larger of its virtual and raw sizes, but only
        // the raw part exists in the file: with address 0x1000, virtual size 0x2000, raw size
        // 0x800 and raw offset 0x400, address 0x1100 maps to 0x500 and 0x1900 to nullopt.
        const uint64_t span = std::max(s.virtualSize, s.rawSize);
        if (rva >= s.virtualAddress && rva - s.virtualAddress < span) {
            const uint64_t delta = rva - s.virtualAddress;
            if (delta >= s.rawSize) {
                return std::nullopt;
            }
            return uint64_t{s.rawOffset} + delta;
        }
    }
    return std::nullopt;
}

// The entry of a resource directory at `dirOffset` with the id `id`, or the first entry when `id` is
// negative. Returns OffsetToData (relative to the resource section).
std::optional<uint32_t> ResourceEntry(FileBytes& file, uint64_t dirOffset, long id) {
    // The directory header is 16 bytes, its last two 16-bit fields counting named and id entries;
    // the 8-byte entries follow, named ones first.
    const auto named = file.Le<uint16_t>(dirOffset + 12);
    const auto ids = file.Le<uint16_t>(dirOffset + 14);
    if (!named || !ids) {
        return std::nullopt;
    }
    const uint32_t count = uint32_t{*named} + *ids;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = dirOffset + 16 + uint64_t{i} * 8;
        const auto name = file.Le<uint32_t>(at);
        const auto data = file.Le<uint32_t>(at + 4);
        if (!name || !data) {
            return std::nullopt;
        }
        // A set high bit in the name marks a named entry, which never matches an id.
        if (id < 0 || ((*name & 0x80000000u) == 0 && *name == static_cast<uint32_t>(id))) {
            return *data;
        }
    }
    return std::nullopt;
}

std::optional<FileVersions> ReadPe(FileBytes& file) {
    // The MZ header holds the PE header's offset at 0x3C; the 32-bit value found there is compared
    // with the PE signature.
    const auto peOffset = file.Le<uint32_t>(0x3C);
    const auto signature = peOffset ? file.Le<uint32_t>(*peOffset) : std::nullopt;
    if (!signature || *signature != 0x00004550) {
        return std::nullopt;
    }
    // The COFF header follows the 4-byte signature: section count at +2, optional header size at
    // +16, and the optional header itself at +20.
    const uint64_t coff = uint64_t{*peOffset} + 4;
    const auto sectionCount = file.Le<uint16_t>(coff + 2);
    const auto optionalSize = file.Le<uint16_t>(coff + 16);
    const uint64_t optional = coff + 20;
    const auto magic = file.Le<uint16_t>(optional);
    if (!sectionCount || !optionalSize || !magic || (*magic != 0x10B && *magic != 0x20B)) {
        return std::nullopt;
    }
    // The optional header's magic decides where the data directories begin, 112 or 96 bytes in;
    // the count just before them must reach entry 2, the resource directory, and that entry must
    // lie inside the stated optional header.
    const uint64_t directories = optional + (*magic == 0x20B ? 112 : 96);
    const auto directoryCount = file.Le<uint32_t>(directories - 4);
    if (!directoryCount || *directoryCount < 3 || directories + 3 * 8 > optional + *optionalSize) {
        return std::nullopt;
    }
    const auto resourceRva = file.Le<uint32_t>(directories + 2 * 8);
    if (!resourceRva || *resourceRva == 0) {
        return std::nullopt;
    }
    std::vector<Section> sections;
    const uint64_t table = optional + *optionalSize;
    // Section headers are 40 bytes each, right after the optional header; one unreadable header
    // rejects the file.
    for (uint16_t i = 0; i < *sectionCount; ++i) {
        const uint64_t at = table + uint64_t{i} * 40;
        const auto vsize = file.Le<uint32_t>(at + 8);
        const auto va = file.Le<uint32_t>(at + 12);
        const auto rawSize = file.Le<uint32_t>(at + 16);
        const auto rawOffset = file.Le<uint32_t>(at + 20);
        if (!vsize || !va || !rawSize || !rawOffset) {
            return std::nullopt;
        }
        sections.push_back({*va, *vsize, *rawSize, *rawOffset});
    }
    const auto root = RvaToOffset(sections, *resourceRva);
    if (!root) {
        return std::nullopt;
    }
    // Three levels: type (RT_VERSION), name (the first), language (the first).
    uint64_t dir = *root;
    std::optional<uint32_t> entry = ResourceEntry(file, dir, kResourceTypeVersion);
    for (int level = 0; level < 2; ++level) {
        // A set high bit in an entry's data points to a further directory, its low 31 bits being
        // the offset from the resource section's start; type and name levels must be directories
        // and the language level must not be.
        if (!entry || (*entry & 0x80000000u) == 0) {
            return std::nullopt;
        }
        dir = *root + (*entry & 0x7FFFFFFFu);
        entry = ResourceEntry(file, dir, -1);
    }
    if (!entry || (*entry & 0x80000000u) != 0) {
        return std::nullopt;
    }
    // The data entry holds an address and a size for the resource bytes; the address is
    // image-relative, so it is mapped through RvaToOffset, not added to the root.
    const uint64_t dataEntry = *root + *entry;
    const auto dataRva = file.Le<uint32_t>(dataEntry);
    const auto dataSize = file.Le<uint32_t>(dataEntry + 4);
    if (!dataRva || !dataSize) {
        return std::nullopt;
    }
    const auto dataOffset = RvaToOffset(sections, *dataRva);
    const auto data =
        dataOffset ? file.ReadBlock(*dataOffset, std::min(*dataSize, kMaxVersionResource)) : std::nullopt;
    if (!data) {
        return std::nullopt;
    }
    // VS_VERSIONINFO: the fixed part sits, 32-bit aligned, after the UTF-16 key "VS_VERSION_INFO".
    for (size_t at = 0; at + 52 <= data->size(); at += 4) {
        if (Le32(&(*data)[at]) != kFixedFileInfoSignature) {
            continue;
        }
        const unsigned char* info = &(*data)[at];
        // After the signature and a structure version come the file version's high and low words
        // at +8 and +12 and the product's at +16 and +20, two 16-bit numbers per word: fileMs
        // 0x00020001 with fileLs 0x00030004 gives 2.1.3.4.
        const uint32_t fileMs = Le32(info + 8), fileLs = Le32(info + 12);
        const uint32_t productMs = Le32(info + 16), productLs = Le32(info + 20);
        FileVersions versions;
        versions.file = {fileMs >> 16, fileMs & 0xFFFF, fileLs >> 16, fileLs & 0xFFFF};
        versions.product = {productMs >> 16, productMs & 0xFFFF, productLs >> 16, productLs & 0xFFFF};
        return versions;
    }
    return std::nullopt;
}

// The ELF note or the PE version resource, after the file's first bytes.
std::optional<FileVersions> ReadStamp(FileBytes& file) {
    // A path that could not be opened gives nullopt without reading.
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    unsigned char magic[4];
    if (!file.Read(0, magic, sizeof(magic))) {
        return std::nullopt;
    }
    if (std::memcmp(magic,
                    "\x7f"
                    "ELF",
                    4) == 0) {
        return ReadElf(file);
    }
    if (magic[0] == 'M' && magic[1] == 'Z') {
        return ReadPe(file);
    }
    return std::nullopt;
}

}  // namespace

std::optional<FileVersions> VersionReader::Read(const std::string& path) {
    FileBytes file(path);
    return ReadStamp(file);
}

std::optional<FileVersions> VersionReader::Read(std::span<const unsigned char> bytes) {
    FileBytes file(bytes);
    return ReadStamp(file);
}

std::string VersionReader::ToString(const std::array<uint32_t, 4>& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) +
           "." + std::to_string(version[3]);
}

}  // namespace os
