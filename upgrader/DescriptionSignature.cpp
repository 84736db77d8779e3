/*
 * Checks a detached Ed25519 signature over an update description. Check parses the signature's
 * JSON and accepts only a lower-case hex SHA-256 and an RFC 3339 UTC expiry. It rebuilds the
 * signed statement from those two texts with Statement and verifies the signature over it with the
 * PEM public key. Only then does it compare the signed digest with the description's own SHA-256,
 * and the expiry with the given time. Each failure returns a reason text and success returns an
 * empty one; OpenSSL objects are held by unique_ptr deleters, so every early return frees them.
 */
#include "DescriptionSignature.h"

#include <json/reader.h>
#include <json/value.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>

#include "Digest.h"
#include "HttpUtility.h"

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
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

constexpr size_t kSignatureBytes = 64;

Pkey ReadEd25519Key(const std::string& pem) {
    // The size cap keeps the cast to int for BIO_new_mem_buf in range; an empty or oversized PEM
    // yields no key.
    if (pem.empty() || pem.size() > 64 * 1024) return {};
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A key of any other type, RSA or EC for instance, is refused here, so the verification step
    // never runs with it.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return {};
    return key;
}

bool VerifyEd25519(EVP_PKEY* key, const std::string& signature, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 is verified in one shot: the digest argument stays null and EVP_DigestVerify takes
    // the whole message, as OpenSSL requires for this algorithm. Only a result of exactly 1 counts
    // as valid.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Digits at `text[at, at + count)` as a number; nullopt when any is not a digit.
std::optional<int> Digits(const std::string& text, size_t at, size_t count) {
    // The bounds are checked first, so a short text yields nullopt instead of being read past its
    // end.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + count, value);
    // from_chars must consume all count characters; stopping early, as with "1a", means a
    // non-digit was met.
    if (error != std::errc() || end != text.data() + at + count) return std::nullopt;
    return value;
}

bool IsLowerHexSha256(const std::string& text) {
    // Upper-case hex is refused so that the text compares byte for byte with the lower-case digest
    // BufferDigests produces.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::string DescriptionSignature::Statement(const std::string& sha256, const std::string& expires) {
    // Any change to these bytes, the final newline included, makes every existing signature fail
    // to verify.
    return "Hoistwell update description\nsha256: " + sha256 + "\nexpires: " + expires + "\n";
}

std::optional<std::chrono::sys_seconds> DescriptionSignature::ParseUtcTime(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00|-00:00)
    if (text.size() < 20 || text.size() > 40 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    // The length check above guarantees that indexes up to 19 exist: the 19 date-time characters
    // plus at least one zone character.
    const auto year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
    const auto hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    size_t at = 19;
    // Example: "2030-01-02T03:04:05.25+00:00" moves at from 19 past ".25" to 22, leaving the zone
    // "+00:00". The fraction is dropped from the result, and a bare "." with no digits is refused.
    if (text[at] == '.') {
        ++at;
        const size_t first = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == first) return std::nullopt;
    }
    const std::string zone = text.substr(at);
    if (zone != "Z" && zone != "z" && zone != "+00:00" && zone != "-00:00") return std::nullopt;
    // year_month_day::ok rejects impossible dates such as February 30, which the digit checks
    // alone let through.
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // A leap second (60) is allowed by the format; it counts as the next second.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    // A second of 60 adds a whole minute, landing on second 0 of the next minute.
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

bool DescriptionSignature::IsEd25519PublicKey(const std::string& publicKeyPem) {
    return ReadEd25519Key(publicKeyPem) != nullptr;
}

std::string DescriptionSignature::Check(const std::string& description, const std::string& signatureText,
                                        const std::string& publicKeyPem,
                                        std::chrono::system_clock::time_point now) {
    Json::Value root;
    try {
        // Parse errors thrown as exceptions end in the same reason text, so any malformed input is
        // reported one way.
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        std::string errors;
        if (!reader->parse(signatureText.data(), signatureText.data() + signatureText.size(), &root,
                           &errors) ||
            !root.isObject()) {
            return "the signature does not parse";
        }
    } catch (const std::exception&) {
        return "the signature does not parse";
    }
    const Json::Value& sha256 = root["sha256"];
    const Json::Value& expires = root["expires"];
    const Json::Value& signature = root["signature"];
    if (!sha256.isString() || !expires.isString() || !signature.isString()) {
        return "the signature lacks \"sha256\", \"expires\" or \"signature\" as text";
    }
    // Only the exact forms are signed, so that nothing but digits and the time's own characters reach
    // the statement's lines.
    if (!IsLowerHexSha256(sha256.asString())) return "the signature's sha256 is not 64 lower-case hex digits";
    const auto expiry = ParseUtcTime(expires.asString());
    if (!expiry) return "the signature's expiry is not an RFC 3339 UTC time: " + expires.asString();
    // A decode that does not yield exactly 64 bytes, malformed base64 included, is refused before
    // any key work.
    const std::string raw = Base64Decode(signature.asString());
    if (raw.size() != kSignatureBytes) return "the signature is not a base64 Ed25519 signature";
    const Pkey key = ReadEd25519Key(publicKeyPem);
    if (!key) return "the description key is not an Ed25519 public key in PEM form";
    // The statement is rebuilt from the fields exactly as received, so the signature binds the
    // digest text and the expiry text together.
    if (!VerifyEd25519(key.get(), raw, Statement(sha256.asString(), expires.asString()))) {
        return "the signature does not verify with the description key";
    }
    // The digest comparison comes only after the signature verifies, so the mismatch message
    // quotes a digest the key holder signed. If the SHA-256 context fails, actual is empty and the
    // description is refused.
    const std::string actual = nsUtility::BufferDigests(description.data(), description.size(), true).sha256;
    if (actual != sha256.asString()) {
        return "the signature is for another description (signed sha256 " + sha256.asString() +
               ", description sha256 " + actual + ")";
    }
    // An expiry equal to now already counts as expired.
    if (now >= *expiry) return "the signature expired at " + expires.asString();
    return {};
}
