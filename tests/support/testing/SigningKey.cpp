/*
 * Holds one Ed25519 key made by OpenSSL and turns it into PEM text, raw signatures and signed
 * package statements. Pem writes into a memory BIO and copies its bytes out. Sign passes the whole
 * message to one-shot EVP_DigestSign, as Ed25519 takes it. SignPackage builds a fixed statement
 * from SHA-256 hex digests and hands it to Sign.
 */
#include "testing/SigningKey.h"

#include <openssl/pem.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Lowercase hex of the SHA-256 digest, two characters per byte, so 64 characters for its 32 bytes.
std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        // High nibble first: byte 0xa7 gives 'a' and then '7'.
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace

// A null key from keygen becomes an exception, so every constructed object holds a key.
SigningKey::SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!m_key) throw std::runtime_error("cannot make an Ed25519 key");
}

std::string SigningKey::Pem(bool isPrivate) const {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (isPrivate) {
        PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PUBKEY(bio.get(), m_key.get());
    }
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the string must copy it before bio is freed
    // at return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

void SigningKey::WritePublicKey(const std::filesystem::path& file) const {
    // The file is written in binary mode so the PEM line ends stay as they are; the temporary
    // stream closes at the end of the statement.
    std::ofstream(file, std::ios::binary) << PublicPem();
}

std::string SigningKey::Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // 64 bytes is the Ed25519 signature length; the null digest passed to EVP_DigestSignInit is
    // what Ed25519 takes.
    size_t size = 64;
    std::string signature(size, '\0');
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    // EVP_DigestSign sets size to the bytes it wrote, and the buffer is trimmed to that.
    signature.resize(size);
    return signature;
}

std::string SigningKey::SignPackage(const std::string& name, const std::string& version,
                                    const std::string& manifest, const std::string& package) const {
    // Every line, the last included, ends in a newline, and the bytes appear only as digests. A
    // verifier must rebuild exactly this text to check the signature.
    return Sign("Skein tool package\nname: " + name + "\nversion: " + version + "\nmanifest-sha256: " +
                Sha256Hex(manifest) + "\npackage-sha256: " + Sha256Hex(package) + "\n");
}

}  // namespace testsupport
