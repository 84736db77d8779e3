/*
 * Makes an Ed25519 key with OpenSSL and returns its private and public halves as PEM text. The
 * deleters free the key and every memory BIO on each path, including the throw when key generation
 * fails.
 */
#include "DescriptionKey.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

DescriptionKey DescriptionKey::Generate() {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("cannot make an Ed25519 key");
    auto pem = [&key](bool isPrivate) {
        std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
        if (isPrivate) {
            PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        } else {
            PEM_write_bio_PUBKEY(bio.get(), key.get());
        }
        char* data = nullptr;
        // BIO_get_mem_data only points into the BIO's own buffer, so the bytes are copied into a
        // string before the BIO is freed.
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(size));
    };
    return {pem(true), pem(false)};
}
