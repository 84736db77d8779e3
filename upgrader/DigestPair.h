#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Digest.h"

namespace nsUtility {

// The MD5 and, when asked for, the SHA-256 of one stream of bytes, fed as the bytes come: each block
// feeds the two digests while it is still in the cache. A digest whose context fails is dropped and ends
// empty; the other goes on. One thread at a time.
class DigestPair {
public:
    explicit DigestPair(bool withSha256);

    // False when neither digest could be set up.
    bool Usable() const { return m_md5 || m_sha256; }
    bool WithSha256() const { return m_withSha256; }
    void Update(const void* data, size_t size);
    // How many bytes were fed.
    uint64_t Bytes() const { return m_bytes; }
    // The hexadecimal digests of the bytes fed; the pair is spent afterwards.
    Digests Finish();

private:
    struct ContextFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;
    static Context NewContext(const EVP_MD* type);
    static void Feed(Context& ctx, const unsigned char* data, size_t size);
    static std::string Hex(Context& ctx);

    bool m_withSha256;
    Context m_md5;
    Context m_sha256;
    uint64_t m_bytes = 0;
};

}  // namespace nsUtility
