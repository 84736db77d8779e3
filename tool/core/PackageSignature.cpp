/*
 * Checks a tool package by building a fixed text statement that binds its name, version, manifest
 * digest and package-file digest, then verifying an Ed25519 signature over that statement with a
 * PEM public key through OpenSSL. Every failure is logged through Fail and reported as nullopt or
 * false; both entry points also catch standard exceptions. The key and signature are read whole
 * under size caps, and the package is hashed in 64 KiB pieces under its own cap.
 */
#include "PackageSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/OpenSslOwner.h"
#include "os/DebugSink.h"

namespace {

// The whole file, or nothing when it cannot be read or is longer than `maxBytes`.
std::optional<std::string> ReadBounded(const std::string& path, int64_t maxBytes) {
    // Opening at the end makes tellg give the file size without reading the file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    // A negative size means tellg failed.
    if (size < 0 || size > maxBytes) {
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    // A short read, such as a file that shrank after its size was taken, fails the whole read.
    if (!in.read(bytes.data(), size)) {
        return std::nullopt;
    }
    return bytes;
}

// Returns false so that callers can write return Fail(...).
bool Fail(const std::string& why) {
    os::DebugOutput("[PackageSignature] - " + why);
    return false;
}

std::string Hex(const unsigned char* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The high nibble comes first, then the low one; example byte 0xa3 becomes "a3".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
    }
    return text;
}

// SHA-256 in lower-case hex of `data`, or of the file `path` (read in pieces, at most `maxBytes`).
std::optional<std::string> Sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // One call hashes the whole text; size receives the digest length, 32 for SHA-256.
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    return Hex(digest, size);
}

std::optional<std::string> FileSha256(const std::string& path, int64_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    crypto::MdContext ctx(EVP_MD_CTX_new());
    // A file that cannot be opened, or a context that cannot be made or initialised, yields
    // nothing.
    if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::vector<char> buffer(64 * 1024);
    int64_t total = 0;
    // The loop ends after a short read, and that last partial piece is still counted and hashed.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        total += got;
        // The cap is checked after each piece is added, so a file of exactly maxBytes passes; one
        // byte more fails before that piece is hashed.
        if (total > maxBytes || (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), got) != 1)) {
            return std::nullopt;
        }
    }
    // A loop that ended for any reason but end of file, such as a read error, yields nothing.
    if (!in.eof()) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
        return std::nullopt;
    }
    return Hex(digest, size);
}

// Rejects empty text and any control character, newline included, so a field can neither add nor
// split a line of the statement.
bool IsStatementField(const std::string& text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

}  // namespace

std::optional<std::string> PackageSignature::Statement(const std::string& name, const std::string& version,
                                                       const std::string& manifestBody,
                                                       const std::string& packageFile,
                                                       int64_t maxPackageBytes) {
    try {
        // Both fields are checked before any file is read.
        if (!IsStatementField(name) || !IsStatementField(version)) {
            Fail("the package name or version cannot be signed: \"" + name + "\", \"" + version + "\"");
            return std::nullopt;
        }
        // The manifest is hashed from memory, the package from disk.
        const std::optional<std::string> manifestDigest = Sha256(manifestBody);
        const std::optional<std::string> packageDigest = FileSha256(packageFile, maxPackageBytes);
        if (!manifestDigest || !packageDigest) {
            Fail("cannot read the package " + packageFile);
            return std::nullopt;
        }
        // Example with name "a" and version "1": a heading line, then "name: a", "version: 1",
        // "manifest-sha256: " with 64 hex digits and "package-sha256: " with 64 hex digits, each
        // ending in a newline; a signer must produce exactly these bytes.
        return "Skein tool package\nname: " + name + "\nversion: " + version +
               "\nmanifest-sha256: " + *manifestDigest + "\npackage-sha256: " + *packageDigest + "\n";
    } catch (const std::exception& e) {
        Fail(std::string("cannot build the package statement: ") + e.what());
        return std::nullopt;
    }
}

bool PackageSignature::Verify(const std::string& statement, const std::string& signatureFile,
                              const std::string& publicKeyFile) {
    try {
        // The PEM key text is capped at 64 KiB, which also keeps the int cast below in range.
        const std::optional<std::string> keyText = ReadBounded(publicKeyFile, 64 * 1024);
        if (!keyText) {
            return Fail("cannot read the public key " + publicKeyFile);
        }
        // The memory BIO reads the key text in place, so keyText must stay alive while the key is
        // parsed, as it does within this scope.
        crypto::Bio bio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
        crypto::Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        // A missing key or one of any type other than Ed25519 is refused.
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
            return Fail("the public key is not an Ed25519 key in PEM form");
        }
        // Reading with the exact size as the cap rejects longer files, and the size check then
        // rejects shorter ones.
        const std::optional<std::string> signature = ReadBounded(signatureFile, kSignatureBytes);
        if (!signature || signature->size() != kSignatureBytes) {
            return Fail("the signature is missing or not " + std::to_string(kSignatureBytes) + " bytes");
        }
        crypto::MdContext ctx(EVP_MD_CTX_new());
        // Ed25519 signs the message itself: no separate digest, one call over the whole statement.
        if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
            return Fail("cannot set up the verification");
        }
        // Only a return of 1 means the signature is valid; 0 and negative error values both fail.
        if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                             signature->size(), reinterpret_cast<const unsigned char*>(statement.data()),
                             statement.size()) != 1) {
            return Fail("the package signature does not verify");
        }
        return true;
    } catch (const std::exception& e) {
        return Fail(std::string("verification failed: ") + e.what());
    }
}
