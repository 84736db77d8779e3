#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PeImage.h"

namespace nsUtility {

// The Authenticode image digest (SHA-256) of a PE file taken as its bytes arrive in file order, equal to
// the one taken from the whole file (PeImage::ForEachDigestedChunk): the checksum, the certificate-table
// directory entry and the certificate table are left out, their places read from the headers once
// enough of the file has come. Bytes are held only until the headers can be read (a bounded prefix). A
// file whose headers are malformed, or reach past that bound, has no streamed digest: its check reads the
// file. One thread at a time.
class ImageDigest {
public:
    // The most bytes held while the headers are not yet readable.
    static constexpr size_t kMaxHeaderBytes = 1 << 20;

    explicit ImageDigest(uint64_t fileSize);
    ~ImageDigest();
    ImageDigest(const ImageDigest&) = delete;
    ImageDigest& operator=(const ImageDigest&) = delete;

    // The next `size` bytes of the file.
    void Update(const unsigned char* data, size_t size);
    // The SHA-256 image digest once every byte of the file was fed and its headers were read; nullopt
    // otherwise. The digest is spent afterwards.
    std::optional<std::vector<unsigned char>> Finish();

private:
    struct ContextFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    // Digests the bytes of [at, at + size) that are not in a hole.
    void Digest(uint64_t at, const unsigned char* data, size_t size);
    void Fail();

    uint64_t m_fileSize;
    uint64_t m_fed = 0;
    bool m_failed = false;
    std::string m_prefix;  // the first bytes, until the headers are read
    std::optional<std::vector<PeImage::Range>> m_holes;
    std::unique_ptr<EVP_MD_CTX, ContextFree> m_sha256;
};

}  // namespace nsUtility
