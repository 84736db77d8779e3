// The Authenticode signature of a downloaded installer as the upgrader reads and checks it: the PE
// layout, the PKCS #7 signed data in the certificate table, the signer and the trust decision against
// the test roots that signed the seeds (so a mutated seed walks the whole check). The image digest must
// leave out exactly the checksum, the certificate-table entry and the table, and never read past the end.
// A file judged trusted must keep its certificate table after everything the loader maps and at the end
// of the file: read here from the raw bytes, apart from the code under test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>

#include "CCodeSignInfo.h"
#include "FuzzSupport.h"
#include "PeImage.h"

namespace {

uint64_t Le(const uint8_t* data, size_t size, uint64_t at, unsigned bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes && at + i < size; ++i) {
        value |= uint64_t{data[at + i]} << (8 * i);
    }
    return value;
}

// True when the certificate table starts at or after the headers and every section's raw data and ends
// exactly at the end of the file. Only asked of files the check trusted, which are well-formed PE images.
bool TableAfterTheImage(const uint8_t* data, size_t size) {
    const uint64_t peOffset = Le(data, size, 0x3c, 4);
    const uint64_t optionalHeader = peOffset + 24;
    const bool pe32Plus = Le(data, size, optionalHeader, 2) == 0x20b;
    const uint64_t securityEntry = optionalHeader + (pe32Plus ? 112 : 96) + 32;
    const uint64_t tableOffset = Le(data, size, securityEntry, 4);
    const uint64_t tableSize = Le(data, size, securityEntry + 4, 4);
    uint64_t imageEnd = Le(data, size, optionalHeader + 60, 4);  // SizeOfHeaders
    const uint64_t sections = optionalHeader + Le(data, size, peOffset + 20, 2);
    for (uint64_t i = 0; i < Le(data, size, peOffset + 6, 2); ++i) {
        const uint64_t rawSize = Le(data, size, sections + 40 * i + 16, 4);
        if (rawSize != 0) {
            imageEnd = std::max(imageEnd, Le(data, size, sections + 40 * i + 20, 4) + rawSize);
        }
    }
    return tableSize != 0 && tableOffset >= imageEnd && tableOffset + tableSize == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::Scratch() / "installer.exe";
    fuzz::WriteInput(path, data, size);
    if (const auto image = nsUtility::PeImage::Open(std::span(data, size))) {
        image->ReadSignature();
        image->CertificateTableFault();
        uint64_t digested = 0;
        const bool read =
            image->ForEachDigestedChunk([&](const unsigned char*, size_t length) { digested += length; });
        fuzz::Check(!read || digested + 4 <= size, "the image digest leaves out at least the checksum");
    }
    nsUtility::CCodeSignInfo signInfo(KESTREL_FUZZ_AUTHENTICODE_CA);
    if (signInfo.CheckPublisher(path, "ALL_PUBLISHER", 1) == nsUtility::CCodeSignInfo::kValid) {
        fuzz::Check(TableAfterTheImage(data, size),
                    "a trusted file has its certificate table after all section data and at the end");
        // Bytes appended to a signed file are covered by its digest: they must break the signature.
        std::ofstream(path, std::ios::binary | std::ios::app) << '\0';
        fuzz::Check(signInfo.CheckPublisher(path, "ALL_PUBLISHER", 1) != nsUtility::CCodeSignInfo::kValid,
                    "an appended byte breaks the signature");
    }
    return 0;
}
