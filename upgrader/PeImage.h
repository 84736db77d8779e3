#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nsUtility {

// The parts of a PE file that its Authenticode signature covers and holds: where the header checksum
// and the certificate-table directory entry sit (both left out of the image digest), the certificate
// table itself, and where the section data the loader maps ends. Everything the file says is checked
// against its size before it is used; a file that is not a well-formed PE image fails to open. Reads
// the bytes it is given only (it borrows them); not tied to a thread.
class PeImage {
public:
    // Nullopt for bytes that are not a PE image. `file` must outlive the image.
    static std::optional<PeImage> Open(std::span<const unsigned char> file);

    // Reading the headers from the first bytes of a file, as they arrive.
    enum class HeaderRead { kRead, kNeedMore, kMalformed };
    // Reads what Open reads from `prefix`, the first bytes of a file of `fileSize` bytes; kNeedMore
    // while the headers reach past it. An image read this way knows only where things are: the three
    // byte readers below need the whole file (Open).
    static HeaderRead ReadHeaders(std::span<const unsigned char> prefix, uint64_t fileSize, PeImage& image);

    struct Range {
        uint64_t offset;
        uint64_t size;
    };
    // What the image digest leaves out, by offset (the ranges may overlap): the checksum, the
    // certificate-table directory entry and the certificate table.
    std::vector<Range> DigestHoles() const;
    uint64_t FileSize() const { return m_fileSize; }

    // The DER bytes of the PKCS #7 signed data in the first certificate-table entry; nullopt when the
    // file carries no such entry.
    std::optional<std::vector<unsigned char>> ReadSignature() const;

    // Empty when the certificate table sits where the loader maps nothing and hides no byte from the
    // digest: at or after the end of the headers and of every section's raw data, 8-byte aligned, ending
    // exactly at the end of the file, holding one entry whose PKCS #7 data is followed only by zero
    // padding shorter than 8 bytes. Otherwise the rule the table breaks, as a short text. The table and
    // its directory entry are left out of the digest, so anywhere else it could cover other bytes than
    // the ones signed.
    std::string CertificateTableFault() const;

    // Streams the bytes the Authenticode image digest covers to `sink`, in order: the whole file except
    // the digest holes. Bytes after the table are included, so data appended to a signed file changes
    // the digest. False when the image holds no whole file.
    bool ForEachDigestedChunk(const std::function<void(const unsigned char*, size_t)>& sink) const;

private:
    std::span<const unsigned char> m_file;  // not owned; empty for an image read from its headers
    uint64_t m_fileSize = 0;
    uint64_t m_checksumOffset = 0;
    uint64_t m_securityEntryOffset = 0;
    uint64_t m_certTableOffset = 0;
    uint64_t m_certTableSize = 0;
    uint64_t m_sizeOfHeaders = 0;
    uint64_t m_sectionDataEnd = 0;
};

}  // namespace nsUtility
