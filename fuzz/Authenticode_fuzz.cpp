// The Authenticode signature of a downloaded installer as the upgrader reads and checks it: the PE
// layout, the PKCS #7 signed data in the certificate table, the signer and the trust decision against
// the test root that signed the seeds (so a mutated seed walks the whole check). The image digest must
// leave out exactly the checksum, the certificate-table entry and the table, and never read past the end.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "CCodeSignInfo.h"
#include "FuzzSupport.h"
#include "PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::Scratch() / "installer.exe";
    fuzz::WriteInput(path, data, size);
    if (const auto image = nsUtility::PeImage::Open(path)) {
        image->ReadSignature();
        uint64_t digested = 0;
        const bool read =
            image->ForEachDigestedChunk([&](const unsigned char*, size_t length) { digested += length; });
        fuzz::Check(!read || digested + 4 <= size, "the image digest leaves out at least the checksum");
    }
    nsUtility::CCodeSignInfo signInfo(KESTREL_FUZZ_AUTHENTICODE_CA);
    if (signInfo.CheckPublisher(path, "ALL_PUBLISHER", 1) == nsUtility::CCodeSignInfo::kValid) {
        // Bytes appended to a signed file are covered by its digest: they must break the signature.
        std::ofstream(path, std::ios::binary | std::ios::app) << '\0';
        fuzz::Check(signInfo.CheckPublisher(path, "ALL_PUBLISHER", 1) != nsUtility::CCodeSignInfo::kValid,
                    "an appended byte breaks the signature");
    }
    return 0;
}
