/*
 * Parses PE headers from a byte span through the bounds-checked reader Bytes. It records where the
 * checksum, the security directory entry, the certificate table, the end of the headers and the
 * end of section data lie. ReadHeaders does all the parsing and can work on a prefix, answering
 * kNeedMore when a failed read lay inside the file but past the bytes given. Open calls it with
 * the whole file and then keeps the span. DigestHoles, ForEachDigestedChunk, ReadSignature and
 * CertificateTableFault reread the kept bytes at the offsets found, so an image read from its
 * headers alone yields no signature and no digest.
 */
#include "PeImage.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace nsUtility {
namespace {

constexpr uint16_t kPe32Magic = 0x10b;
constexpr uint16_t kPe32PlusMagic = 0x20b;
constexpr uint32_t kSecurityDirectory = 4;
constexpr uint16_t kCertTypePkcsSignedData = 0x0002;
constexpr uint64_t kWinCertificateHeader = 8;
// Far above any real signature; bounds what a hostile table length can make us allocate.
constexpr uint64_t kMaxSignatureBytes = 16u << 20;
constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kCertTableAlignment = 8;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kMaxFileAlignment = 64 * 1024;

// Rounds up to a multiple of a nonzero alignment: RoundUp(1001, 8) is 1008, and RoundUp(1008, 8)
// stays 1008.
uint64_t RoundUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Bounded reads of the first bytes of a file: every read is checked against the file's size, and one
// past the bytes at hand is remembered as a short read (more of the file would answer it).
class Bytes {
public:
    Bytes(std::span<const unsigned char> data, uint64_t fileSize) : m_data(data), m_fileSize(fileSize) {}

    bool Read(uint64_t offset, void* out, uint64_t size) {
        // Fails reads past the file's end, which more bytes cannot cure; it compares against
        // fileSize - offset so that offset + size cannot overflow.
        if (offset > m_fileSize || size > m_fileSize - offset) {
            return false;
        }
        // Inside the file but beyond the bytes at hand. For a 1000-byte file with 512 bytes given,
        // a 4-byte read at 600 lands here and sets the short flag, which ReadHeaders turns into
        // kNeedMore.
        if (offset > m_data.size() || size > m_data.size() - offset) {
            m_short = true;
            return false;
        }
        std::memcpy(out, m_data.data() + offset, size);
        return true;
    }
    template <typename T>
    std::optional<T> Le(uint64_t offset) {
        std::array<unsigned char, sizeof(T)> bytes{};
        if (!Read(offset, bytes.data(), bytes.size())) {
            return std::nullopt;
        }
        T value = 0;
        // Assembles the value little-endian, lowest byte first: the bytes 0x34 0x12 give 0x1234
        // for a uint16_t.
        for (size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
        }
        return value;
    }
    bool Short() const { return m_short; }

private:
    std::span<const unsigned char> m_data;
    uint64_t m_fileSize;
    bool m_short = false;
};

// Where the raw data of the sections ends, as the loader reads it (each section's size rounded up to the
// file alignment); nullopt when the section table lies outside the file.
std::optional<uint64_t> SectionDataEnd(Bytes& in, uint64_t peOffset, uint64_t optionalHeader) {
    const auto sectionCount = in.Le<uint16_t>(peOffset + 6);
    const auto optionalHeaderSize = in.Le<uint16_t>(peOffset + 20);
    const auto fileAlignment = in.Le<uint32_t>(optionalHeader + 36);
    if (!sectionCount || !optionalHeaderSize || !fileAlignment) {
        return std::nullopt;
    }
    // A zero or oversized file alignment is not used for rounding; each section's raw size then
    // counts as it stands.
    const bool usableAlignment = *fileAlignment != 0 && *fileAlignment <= kMaxFileAlignment;
    const uint64_t sections = optionalHeader + *optionalHeaderSize;
    uint64_t end = 0;
    for (uint64_t i = 0; i < *sectionCount; ++i) {
        const auto rawSize = in.Le<uint32_t>(sections + i * kSectionHeaderSize + 16);
        const auto rawOffset = in.Le<uint32_t>(sections + i * kSectionHeaderSize + 20);
        if (!rawSize || !rawOffset) {
            return std::nullopt;
        }
        // Sections without raw data are skipped, so their offsets cannot push the end out.
        // Example: raw offset 0x400 and raw size 0x1901 with alignment 0x200 end at 0x400 + 0x1A00
        // = 0x1E00.
        if (*rawSize != 0) {
            end = std::max(end, uint64_t{*rawOffset} + (usableAlignment ? RoundUp(*rawSize, *fileAlignment)
                                                                        : uint64_t{*rawSize}));
        }
    }
    return end;
}

// The length of the DER value at the start of `bytes` with its tag and length octets; nullopt when it is
// no definite-length SEQUENCE.
std::optional<uint64_t> DerSequenceLength(const unsigned char* bytes, uint64_t size) {
    if (size < 2 || bytes[0] != 0x30) {
        return std::nullopt;
    }
    // Short form: the second byte is the length itself, so 30 05 gives 2 + 5 = 7.
    if (bytes[1] < 0x80) {
        return 2 + uint64_t{bytes[1]};
    }
    const uint64_t octets = bytes[1] & 0x7f;
    // The long form takes 1 to 4 length octets, and all of them must be present; 30 82 01 F4 gives
    // 2 + 2 + 0x1F4 = 504, while 0x80 (no octets) is refused.
    if (octets == 0 || octets > 4 || size < 2 + octets) {
        return std::nullopt;
    }
    uint64_t length = 0;
    for (uint64_t i = 0; i < octets; ++i) {
        length = (length << 8) | bytes[2 + i];
    }
    return 2 + octets + length;
}

}  // namespace

std::optional<PeImage> PeImage::Open(std::span<const unsigned char> file) {
    PeImage image;
    // The whole file is its own prefix, so no read can fall short, and any result but kRead means
    // the bytes are no usable image.
    if (ReadHeaders(file, file.size(), image) != HeaderRead::kRead) {
        return std::nullopt;
    }
    // Set only after ReadHeaders, because ReadHeaders resets the image it fills.
    image.m_file = file;
    return image;
}

PeImage::HeaderRead PeImage::ReadHeaders(std::span<const unsigned char> prefix, uint64_t fileSize,
                                         PeImage& image) {
    Bytes in(prefix, fileSize);
    // Resets every field, so a reused image keeps nothing from an earlier file.
    image = PeImage();
    image.m_fileSize = fileSize;
    const uint64_t size = fileSize;
    // A failed read becomes kNeedMore only when it went past the given prefix. The checks made
    // directly against the file size below return kMalformed, since more bytes cannot change them.
    const auto malformed = [&in] { return in.Short() ? HeaderRead::kNeedMore : HeaderRead::kMalformed; };

    const auto mz = in.Le<uint16_t>(0);
    const auto peOffset = in.Le<uint32_t>(0x3c);
    if (!mz || *mz != 0x5a4d || !peOffset) {
        return malformed();
    }
    const auto signature = in.Le<uint32_t>(*peOffset);
    if (!signature || *signature != 0x00004550) {
        return malformed();
    }
    const uint64_t optionalHeader = uint64_t{*peOffset} + 4 + 20;
    const auto magic = in.Le<uint16_t>(optionalHeader);
    if (!magic || (*magic != kPe32Magic && *magic != kPe32PlusMagic)) {
        return malformed();
    }
    // The data-directory table starts at a different offset in PE32 and PE32+, and its entry count
    // is the 32-bit value just before it.
    const uint64_t directoriesAt = optionalHeader + (*magic == kPe32PlusMagic ? 112 : 96);
    const auto directoryCount = in.Le<uint32_t>(directoriesAt - 4);
    if (!directoryCount) {
        return malformed();
    }
    image.m_checksumOffset = optionalHeader + 64;
    const auto sizeOfHeaders = in.Le<uint32_t>(optionalHeader + 60);
    const auto sectionDataEnd = SectionDataEnd(in, *peOffset, optionalHeader);
    if (!sizeOfHeaders || !sectionDataEnd) {
        return malformed();
    }
    image.m_sizeOfHeaders = *sizeOfHeaders;
    image.m_sectionDataEnd = *sectionDataEnd;
    // Each directory entry is 8 bytes, an offset and then a size; this offset becomes a digest
    // hole.
    image.m_securityEntryOffset = directoriesAt + 8 * kSecurityDirectory;
    // A table with too few entries has no security entry; offset 0 tells DigestHoles to leave no
    // hole for it.
    if (*directoryCount > kSecurityDirectory) {
        const auto tableOffset = in.Le<uint32_t>(image.m_securityEntryOffset);
        const auto tableSize = in.Le<uint32_t>(image.m_securityEntryOffset + 4);
        if (!tableOffset || !tableSize) {
            return malformed();
        }
        // A signed table must lie inside the file and start past the end of its own directory
        // entry. A zero size means unsigned, and the offset is then stored as 0.
        const bool inside = *tableOffset <= size && *tableSize <= size - *tableOffset;
        if (*tableSize != 0 && (!inside || *tableOffset < image.m_securityEntryOffset + 8)) {
            return HeaderRead::kMalformed;
        }
        image.m_certTableOffset = *tableSize != 0 ? *tableOffset : 0;
        image.m_certTableSize = *tableSize;
    } else {
        image.m_securityEntryOffset = 0;  // no entry to leave out
    }
    // The checksum field must lie within the file, because DigestHoles always makes a hole for it.
    if (image.m_checksumOffset + 4 > size) {
        return HeaderRead::kMalformed;
    }
    return HeaderRead::kRead;
}

std::vector<PeImage::Range> PeImage::DigestHoles() const {
    std::vector<Range> holes{{m_checksumOffset, 4}};
    if (m_securityEntryOffset != 0) {
        holes.push_back({m_securityEntryOffset, 8});
    }
    if (m_certTableSize != 0) {
        holes.push_back({m_certTableOffset, m_certTableSize});
    }
    // Sorted by offset for ForEachDigestedChunk's single forward pass; overlapping ranges are kept
    // as they are.
    std::sort(holes.begin(), holes.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    return holes;
}

std::optional<std::vector<unsigned char>> PeImage::ReadSignature() const {
    if (m_certTableSize < kWinCertificateHeader) {
        return std::nullopt;
    }
    Bytes in(m_file, m_fileSize);
    const auto length = in.Le<uint32_t>(m_certTableOffset);
    const auto type = in.Le<uint16_t>(m_certTableOffset + 6);
    // The entry's length field must cover more than its 8-byte header, stay within the table and
    // keep the DER under kMaxSignatureBytes.
    if (!length || !type || *type != kCertTypePkcsSignedData || *length <= kWinCertificateHeader ||
        *length > m_certTableSize || *length - kWinCertificateHeader > kMaxSignatureBytes) {
        return std::nullopt;
    }
    std::vector<unsigned char> der(*length - kWinCertificateHeader);
    // Fails on an image read from its headers only, since its span is empty.
    if (!in.Read(m_certTableOffset + kWinCertificateHeader, der.data(), der.size())) {
        return std::nullopt;
    }
    return der;
}

std::string PeImage::CertificateTableFault() const {
    if (m_certTableSize == 0) {
        return "the file has no certificate table";
    }
    if (m_certTableOffset < m_sizeOfHeaders) {
        return "the certificate table starts inside the headers";
    }
    if (m_certTableOffset < m_sectionDataEnd) {
        return "the certificate table starts before the end of the section data";
    }
    if (m_certTableOffset % kCertTableAlignment != 0) {
        return "the certificate table is not 8-byte aligned";
    }
    if (m_certTableOffset + m_certTableSize != m_fileSize) {
        return "the certificate table does not end at the end of the file";
    }
    Bytes in(m_file, m_fileSize);
    const auto length = in.Le<uint32_t>(m_certTableOffset);
    if (!length || *length <= kWinCertificateHeader || *length > m_certTableSize ||
        *length - kWinCertificateHeader > kMaxSignatureBytes) {
        return "the certificate entry does not fit the certificate table";
    }
    // One entry only: the signature is read from the first, so the bytes of any other would go unchecked.
    if (RoundUp(*length, kCertTableAlignment) != m_certTableSize) {
        return "the certificate table is not filled exactly by one certificate entry";
    }
    // An entry of length 1001 fills a 1008-byte table through rounding; its content is the 1000
    // bytes after the entry header, padding included.
    std::vector<unsigned char> content(m_certTableSize - kWinCertificateHeader);
    if (!in.Read(m_certTableOffset + kWinCertificateHeader, content.data(), content.size())) {
        return "the certificate entry cannot be read";
    }
    const auto derLength = DerSequenceLength(content.data(), content.size());
    if (!derLength || *derLength > content.size()) {
        return "the certificate entry holds no whole PKCS #7 structure";
    }
    const bool zeroPadding = std::all_of(content.begin() + static_cast<std::ptrdiff_t>(*derLength),
                                         content.end(), [](unsigned char byte) { return byte == 0; });
    // The PKCS #7 structure may be followed only by fewer than 8 zero bytes, the most that
    // alignment can need.
    if (content.size() - *derLength >= kCertTableAlignment || !zeroPadding) {
        return "bytes other than zero padding follow the PKCS #7 structure in the certificate entry";
    }
    return {};
}

bool PeImage::ForEachDigestedChunk(const std::function<void(const unsigned char*, size_t)>& sink) const {
    // An image read from its headers has an empty span, which cannot match the file size.
    if (m_file.size() != m_fileSize) {
        return false;
    }
    uint64_t position = 0;
    auto copyUpTo = [&](uint64_t end) {
        while (position < end) {
            const uint64_t length = std::min<uint64_t>(kChunk, end - position);
            sink(m_file.data() + position, static_cast<size_t>(length));
            position += length;
        }
    };
    for (const Range& hole : DigestHoles()) {
        // Copies up to the hole, clamped to the file, then skips past it. max keeps the position
        // from moving back when holes overlap or nest.
        copyUpTo(std::min(hole.offset, m_fileSize));
        position = std::max(position, hole.offset + hole.size);
    }
    // The bytes after the last hole, including any that follow the certificate table.
    copyUpTo(m_fileSize);
    return true;
}

}  // namespace nsUtility
