#pragma once

#include <cstdint>
#include <string>

// Checks a downloaded package against a detached Ed25519 signature (the 64 raw signature bytes)
// with a public key in PEM form, through OpenSSL. Stateless; any thread; every failure (unreadable
// or oversized file, malformed key or signature, mismatch) is false with a debugger line.
class PackageSignature {
public:
    PackageSignature() = delete;

    static constexpr size_t kSignatureBytes = 64;

    // True when `signatureFile` holds a valid signature of the whole of `packageFile` (at most
    // `maxPackageBytes` long) by the key in `publicKeyFile`.
    static bool Verify(const std::string& packageFile, const std::string& signatureFile,
                       const std::string& publicKeyFile, int64_t maxPackageBytes);
};
