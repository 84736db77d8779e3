/*
 * Implements SafeFileName with OpenSSL's EVP digest calls. Plain names that fit pass through
 * unchanged. Every other name becomes "h-" followed by the first 16 bytes of its SHA-256 digest as
 * lowercase hex, 34 characters in all.
 */
#include <openssl/evp.h>

#include <memory>

#include "os/NameDigest.h"
#include "os/Utf8.h"

namespace os {
namespace {

// The digest form is "h-" plus 32 hex digits.
constexpr size_t kDigestNameLength = 2 + 32;

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Only ASCII letters, digits, '.', '_' and '-' pass, so any multibyte UTF-8 name always gets the
// digest form.
bool IsPlain(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string SafeFileName(std::wstring_view name, size_t maxLength) {
    const std::string utf8 = ToUtf8(name);
    // A plain name that is too long is hashed rather than cut, so two long names that share a
    // prefix still get different files.
    if (IsPlain(utf8) && utf8.size() <= maxLength) {
        return utf8;
    }
    if (maxLength < kDigestNameLength) {
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), utf8.data(), utf8.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1 || digestLength < 16) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "h-";
    // Only 16 of the digest's bytes are used, each as two hex digits; for example, byte 0x3c
    // becomes "3c".
    for (unsigned int i = 0; i < 16; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace os
