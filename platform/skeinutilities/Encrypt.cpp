#include "Encrypt.h"

#include <openssl/evp.h>

#include "crypto/OpenSslOwner.h"

namespace Encrypt {

// Returns the lowercase hex SHA-1 of the text, which is 40 characters for the 20-byte digest, or
// an empty string when an OpenSSL step or the string allocation fails.
std::string ToSHA1(std::string_view text) {
    crypto::MdContext context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    try {
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            // The high nibble comes first: byte 0xA5 becomes "a5".
            out.push_back(kHex[digest[i] >> 4]);
            out.push_back(kHex[digest[i] & 0x0F]);
        }
    } catch (...) {
        return {};
    }
    return out;
}

}  // namespace Encrypt
