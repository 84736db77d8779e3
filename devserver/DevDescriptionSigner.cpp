/*
 * Loads an Ed25519 private key from a PEM file and signs update descriptions with it. Sign hashes
 * the description with SHA-256 and sets an expiry at now plus the lifetime, in UTC. It then signs
 * a fixed three-line statement holding both values and returns a one-line JSON object with sha256,
 * expires and a base64 signature. FromKeyFile checks that the key parses before building a signer,
 * which keeps only the PEM text and parses it again at each signing. A failure while signing
 * returns an empty string.
 */
#include "DevDescriptionSigner.h"

#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "crypto/OpenSslOwner.h"

namespace {

// Returns null for text that is not a PEM private key, or for a key of any type other than
// Ed25519, such as RSA.
crypto::Pkey ReadPrivateKey(const std::string& pem) {
    crypto::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    crypto::Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
}

}  // namespace

std::optional<DevDescriptionSigner> DevDescriptionSigner::FromKeyFile(const std::filesystem::path& keyFile,
                                                                      long long lifetimeSeconds) {
    // A missing or unreadable file gives nullopt; otherwise the whole file is read as text.
    std::ifstream in(keyFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!ReadPrivateKey(text.str())) return std::nullopt;
    return DevDescriptionSigner(text.str(), lifetimeSeconds);
}

DevDescriptionSigner::DevDescriptionSigner(std::string privateKeyPem, long long lifetimeSeconds)
    : m_privateKeyPem(std::move(privateKeyPem)), m_lifetimeSeconds(lifetimeSeconds) {}

// Formats in UTC to the second with a trailing Z; the output is 20 characters, which fits the
// 32-byte buffer.
std::string DevDescriptionSigner::UtcText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Gives an empty string if the digest fails; each byte becomes two lowercase hex digits, high
// nibble first, so 32 bytes become 64 characters.
std::string DevDescriptionSigner::Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::string DevDescriptionSigner::Sign(const std::string& description) const {
    // The expiry counts from the moment of signing, not from when the signer was made.
    return Sign(Sha256Hex(description),
                UtcText(std::chrono::system_clock::now() + std::chrono::seconds(m_lifetimeSeconds)));
}

std::string DevDescriptionSigner::Sign(const std::string& sha256, const std::string& expires) const {
    const auto key = ReadPrivateKey(m_privateKeyPem);
    crypto::MdContext ctx(EVP_MD_CTX_new());
    // Ed25519 signs the message directly, so no digest is named; a key or context that fails gives
    // an empty string.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return {};
    const std::string statement =
        "Hoistwell update description\nsha256: " + sha256 + "\nexpires: " + expires + "\n";
    // An Ed25519 signature is 64 bytes.
    unsigned char signature[64];
    size_t length = sizeof signature;
    if (EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) != 1) {
        return {};
    }
    // Base64 of 64 bytes is 4 × 22 = 88 characters, plus one for the terminating NUL that
    // EVP_EncodeBlock writes.
    unsigned char encoded[4 * ((sizeof signature + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, signature, static_cast<int>(length));
    Json::Value root(Json::objectValue);
    root["sha256"] = sha256;
    root["expires"] = expires;
    root["signature"] = reinterpret_cast<const char*>(encoded);
    Json::StreamWriterBuilder writer;
    // Empty indentation makes the writer produce compact, single-line JSON.
    writer["indentation"] = "";
    return Json::writeString(writer, root);
}
