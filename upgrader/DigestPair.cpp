/*
 * Computes the MD5 and, when asked for, the SHA-256 of one byte stream through OpenSSL EVP
 * contexts held as owning pointers. A failure at setup, update or finalising resets that context
 * to null, and Feed and Hex skip a null context, so that digest ends empty while the other carries
 * on. Update hands each block to both contexts in turn, and Finish turns each context into
 * lower-case hexadecimal and releases it.
 */
#include "DigestPair.h"

#include <algorithm>
#include <array>
#include <string>

namespace nsUtility {
namespace {

// Bytes fed to one digest before the other takes them: small enough to stay in the cache between the two.
constexpr size_t kPassBlock = 64 * 1024;

}  // namespace

DigestPair::DigestPair(bool withSha256)
    : m_withSha256(withSha256),
      m_md5(NewContext(EVP_md5())),
      m_sha256(withSha256 ? NewContext(EVP_sha256()) : nullptr) {}

DigestPair::Context DigestPair::NewContext(const EVP_MD* type) {
    Context ctx(EVP_MD_CTX_new());
    // A failed init drops the context here, so Usable() can see it at once.
    if (ctx && EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1) ctx.reset();
    return ctx;
}

void DigestPair::Feed(Context& ctx, const unsigned char* data, size_t size) {
    if (ctx && EVP_DigestUpdate(ctx.get(), data, size) != 1) ctx.reset();
}

void DigestPair::Update(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Example: 150 KiB arrives as blocks of 64, 64 and 22 KiB, each fed to MD5 and then to
    // SHA-256. A size of zero feeds nothing.
    for (size_t done = 0; done < size; done += kPassBlock) {
        const size_t length = std::min(kPassBlock, size - done);
        Feed(m_md5, bytes + done, length);
        Feed(m_sha256, bytes + done, length);
    }
    m_bytes += size;
}

std::string DigestPair::Hex(Context& ctx) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return {};
    // The context is released once finalised, so a second Finish answers empty text.
    ctx.reset();
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0xA5 becomes "a5".
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0x0f]);
    }
    return text;
}

Digests DigestPair::Finish() { return {Hex(m_md5), Hex(m_sha256)}; }

}  // namespace nsUtility
