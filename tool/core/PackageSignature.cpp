#include "PackageSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include "os/DebugSink.h"

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The whole file, or nothing when it cannot be read or is longer than `maxBytes`.
std::optional<std::string> ReadBounded(const std::string& path, int64_t maxBytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || size > maxBytes) {
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size)) {
        return std::nullopt;
    }
    return bytes;
}

bool Fail(const std::string& why) {
    os::DebugOutput("[PackageSignature] - " + why);
    return false;
}

}  // namespace

bool PackageSignature::Verify(const std::string& packageFile, const std::string& signatureFile,
                              const std::string& publicKeyFile, int64_t maxPackageBytes) {
    try {
        const std::optional<std::string> keyText = ReadBounded(publicKeyFile, 64 * 1024);
        if (!keyText) {
            return Fail("cannot read the public key " + publicKeyFile);
        }
        std::unique_ptr<BIO, BioDeleter> bio(
            BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
        std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
            bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
            return Fail("the public key is not an Ed25519 key in PEM form");
        }
        const std::optional<std::string> signature = ReadBounded(signatureFile, kSignatureBytes);
        if (!signature || signature->size() != kSignatureBytes) {
            return Fail("the signature is missing or not " + std::to_string(kSignatureBytes) + " bytes");
        }
        const std::optional<std::string> package = ReadBounded(packageFile, maxPackageBytes);
        if (!package) {
            return Fail("cannot read the package " + packageFile);
        }
        std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
        // Ed25519 signs the message itself: no separate digest, one call over the whole package.
        if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
            return Fail("cannot set up the verification");
        }
        if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                             signature->size(), reinterpret_cast<const unsigned char*>(package->data()),
                             package->size()) != 1) {
            return Fail("the package signature does not verify");
        }
        return true;
    } catch (const std::exception& e) {
        return Fail(std::string("verification failed: ") + e.what());
    }
}
