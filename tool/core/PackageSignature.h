#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Checks a downloaded tool package against a detached Ed25519 signature (the 64 raw signature bytes)
// with a public key in PEM form, through OpenSSL. Stateless; any thread; every failure (unreadable
// or oversized file, malformed key or signature, mismatch) is false or nullopt with a debugger line.
//
// The maker does not sign the package bytes alone but a statement that binds them to the name the
// package is published under and to its manifest (and so its version), so that a validly signed
// older package, or one published under another name, cannot be passed off as the one offered:
//
//   Skein tool package\n
//   name: <the package's file name>\n
//   version: <the manifest's "version">\n
//   manifest-sha256: <lower-case hex of the manifest body>\n
//   package-sha256: <lower-case hex of the package file>\n
class PackageSignature {
public:
    PackageSignature() = delete;

    static constexpr size_t kSignatureBytes = 64;

    // The statement for `packageFile` (at most `maxPackageBytes` long); nullopt when the file cannot be
    // read or `name` or `version` is empty or holds a control character (which could forge a line).
    static std::optional<std::string> Statement(const std::string& name, const std::string& version,
                                                const std::string& manifestBody,
                                                const std::string& packageFile, int64_t maxPackageBytes);

    // True when `signatureFile` holds a valid signature of `statement` by the key in `publicKeyFile`.
    static bool Verify(const std::string& statement, const std::string& signatureFile,
                       const std::string& publicKeyFile);
};
