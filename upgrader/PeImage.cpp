#include "PeImage.h"

#include <algorithm>
#include <array>
#include <fstream>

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

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool ReadAt(std::ifstream& in, uint64_t offset, void* out, uint64_t size, uint64_t fileSize) {
    if (offset > fileSize || size > fileSize - offset) {
        return false;
    }
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<uint64_t>(in.gcount()) == size;
}

template <typename T>
std::optional<T> LeAt(std::ifstream& in, uint64_t offset, uint64_t fileSize) {
    std::array<unsigned char, sizeof(T)> bytes{};
    if (!ReadAt(in, offset, bytes.data(), bytes.size(), fileSize)) {
        return std::nullopt;
    }
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    }
    return value;
}

// Where the raw data of the sections ends, as the loader reads it (each section's size rounded up to the
// file alignment); nullopt when the section table lies outside the file.
std::optional<uint64_t> SectionDataEnd(std::ifstream& in, uint64_t peOffset, uint64_t optionalHeader,
                                       uint64_t fileSize) {
    const auto sectionCount = LeAt<uint16_t>(in, peOffset + 6, fileSize);
    const auto optionalHeaderSize = LeAt<uint16_t>(in, peOffset + 20, fileSize);
    const auto fileAlignment = LeAt<uint32_t>(in, optionalHeader + 36, fileSize);
    if (!sectionCount || !optionalHeaderSize || !fileAlignment) {
        return std::nullopt;
    }
    const bool usableAlignment = *fileAlignment != 0 && *fileAlignment <= kMaxFileAlignment;
    const uint64_t sections = optionalHeader + *optionalHeaderSize;
    uint64_t end = 0;
    for (uint64_t i = 0; i < *sectionCount; ++i) {
        const auto rawSize = LeAt<uint32_t>(in, sections + i * kSectionHeaderSize + 16, fileSize);
        const auto rawOffset = LeAt<uint32_t>(in, sections + i * kSectionHeaderSize + 20, fileSize);
        if (!rawSize || !rawOffset) {
            return std::nullopt;
        }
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
    if (bytes[1] < 0x80) {
        return 2 + uint64_t{bytes[1]};
    }
    const uint64_t octets = bytes[1] & 0x7f;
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

std::optional<PeImage> PeImage::Open(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    PeImage image;
    image.m_path = path;
    image.m_fileSize = static_cast<uint64_t>(in.tellg());
    const uint64_t size = image.m_fileSize;

    const auto mz = LeAt<uint16_t>(in, 0, size);
    const auto peOffset = LeAt<uint32_t>(in, 0x3c, size);
    if (!mz || *mz != 0x5a4d || !peOffset) {
        return std::nullopt;
    }
    const auto signature = LeAt<uint32_t>(in, *peOffset, size);
    if (!signature || *signature != 0x00004550) {
        return std::nullopt;
    }
    const uint64_t optionalHeader = uint64_t{*peOffset} + 4 + 20;
    const auto magic = LeAt<uint16_t>(in, optionalHeader, size);
    if (!magic || (*magic != kPe32Magic && *magic != kPe32PlusMagic)) {
        return std::nullopt;
    }
    const uint64_t directoriesAt = optionalHeader + (*magic == kPe32PlusMagic ? 112 : 96);
    const auto directoryCount = LeAt<uint32_t>(in, directoriesAt - 4, size);
    if (!directoryCount) {
        return std::nullopt;
    }
    image.m_checksumOffset = optionalHeader + 64;
    const auto sizeOfHeaders = LeAt<uint32_t>(in, optionalHeader + 60, size);
    const auto sectionDataEnd = SectionDataEnd(in, *peOffset, optionalHeader, size);
    if (!sizeOfHeaders || !sectionDataEnd) {
        return std::nullopt;
    }
    image.m_sizeOfHeaders = *sizeOfHeaders;
    image.m_sectionDataEnd = *sectionDataEnd;
    image.m_securityEntryOffset = directoriesAt + 8 * kSecurityDirectory;
    if (*directoryCount > kSecurityDirectory) {
        const auto tableOffset = LeAt<uint32_t>(in, image.m_securityEntryOffset, size);
        const auto tableSize = LeAt<uint32_t>(in, image.m_securityEntryOffset + 4, size);
        if (!tableOffset || !tableSize) {
            return std::nullopt;
        }
        const bool inside = *tableOffset <= size && *tableSize <= size - *tableOffset;
        if (*tableSize != 0 && (!inside || *tableOffset < image.m_securityEntryOffset + 8)) {
            return std::nullopt;
        }
        image.m_certTableOffset = *tableSize != 0 ? *tableOffset : 0;
        image.m_certTableSize = *tableSize;
    } else {
        image.m_securityEntryOffset = 0;  // no entry to leave out
    }
    if (image.m_checksumOffset + 4 > size) {
        return std::nullopt;
    }
    return image;
}

std::optional<std::vector<unsigned char>> PeImage::ReadSignature() const {
    if (m_certTableSize < kWinCertificateHeader) {
        return std::nullopt;
    }
    std::ifstream in(m_path, std::ios::binary);
    const auto length = LeAt<uint32_t>(in, m_certTableOffset, m_fileSize);
    const auto type = LeAt<uint16_t>(in, m_certTableOffset + 6, m_fileSize);
    if (!length || !type || *type != kCertTypePkcsSignedData || *length <= kWinCertificateHeader ||
        *length > m_certTableSize || *length - kWinCertificateHeader > kMaxSignatureBytes) {
        return std::nullopt;
    }
    std::vector<unsigned char> der(*length - kWinCertificateHeader);
    if (!ReadAt(in, m_certTableOffset + kWinCertificateHeader, der.data(), der.size(), m_fileSize)) {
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
    std::ifstream in(m_path, std::ios::binary);
    const auto length = LeAt<uint32_t>(in, m_certTableOffset, m_fileSize);
    if (!length || *length <= kWinCertificateHeader || *length > m_certTableSize ||
        *length - kWinCertificateHeader > kMaxSignatureBytes) {
        return "the certificate entry does not fit the certificate table";
    }
    // One entry only: the signature is read from the first, so the bytes of any other would go unchecked.
    if (RoundUp(*length, kCertTableAlignment) != m_certTableSize) {
        return "the certificate table is not filled exactly by one certificate entry";
    }
    std::vector<unsigned char> content(m_certTableSize - kWinCertificateHeader);
    if (!ReadAt(in, m_certTableOffset + kWinCertificateHeader, content.data(), content.size(), m_fileSize)) {
        return "the certificate entry cannot be read";
    }
    const auto derLength = DerSequenceLength(content.data(), content.size());
    if (!derLength || *derLength > content.size()) {
        return "the certificate entry holds no whole PKCS #7 structure";
    }
    const bool zeroPadding = std::all_of(content.begin() + static_cast<std::ptrdiff_t>(*derLength),
                                         content.end(), [](unsigned char byte) { return byte == 0; });
    if (content.size() - *derLength >= kCertTableAlignment || !zeroPadding) {
        return "bytes other than zero padding follow the PKCS #7 structure in the certificate entry";
    }
    return {};
}

bool PeImage::ForEachDigestedChunk(const std::function<void(const unsigned char*, size_t)>& sink) const {
    struct Hole {
        uint64_t offset;
        uint64_t size;
    };
    std::vector<Hole> holes{{m_checksumOffset, 4}};
    if (m_securityEntryOffset != 0) {
        holes.push_back({m_securityEntryOffset, 8});
    }
    if (m_certTableSize != 0) {
        holes.push_back({m_certTableOffset, m_certTableSize});
    }
    std::sort(holes.begin(), holes.end(), [](const Hole& a, const Hole& b) { return a.offset < b.offset; });

    std::ifstream in(m_path, std::ios::binary);
    std::vector<unsigned char> buffer(kChunk);
    uint64_t position = 0;
    auto copyUpTo = [&](uint64_t end) {
        while (position < end) {
            const uint64_t length = std::min<uint64_t>(kChunk, end - position);
            if (!ReadAt(in, position, buffer.data(), length, m_fileSize)) {
                return false;
            }
            sink(buffer.data(), static_cast<size_t>(length));
            position += length;
        }
        return true;
    };
    for (const Hole& hole : holes) {
        if (!copyUpTo(hole.offset)) {
            return false;
        }
        position = std::max(position, hole.offset + hole.size);
    }
    return copyUpTo(m_fileSize);
}

}  // namespace nsUtility
