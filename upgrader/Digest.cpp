/*
 * Computes MD5 and, optionally, SHA-256 hex digests of buffers and files with OpenSSL, and
 * compares them with expected hex texts. DigestStream owns a Contexts object holding both EVP
 * contexts; Update feeds them in slices, and Finish returns lower-case hex and starts fresh
 * contexts, so one stream can digest several inputs in turn. A context that fails to initialise or
 * update is dropped, and its digest comes out empty rather than wrong. The comparison helpers
 * treat an empty computed MD5 as a mismatch.
 */
#include "Digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

namespace nsUtility {
namespace {

constexpr size_t kFileBlock = 4096;
constexpr size_t kBlocksPerRead = 64;
// Bytes fed to one digest before the other takes them: small enough to stay in the cache between the two.
constexpr size_t kPassBlock = 64 * 1024;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string ToHex(const unsigned char* digest, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, in lower-case digits: 0xA5 becomes "a5".
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0x0f]);
    }
    return text;
}

MdCtx NewDigest(const EVP_MD* type) {
    MdCtx ctx(EVP_MD_CTX_new());
    // A failed init leaves a null context, which Feed skips and Finish reports as an empty digest.
    if (ctx && EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1) {
        ctx.reset();
    }
    return ctx;
}

std::string Finish(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A dropped context or a failed final gives an empty text, never a partial digest.
    if (ctx == nullptr || EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) {
        return {};
    }
    return ToHex(digest.data(), length);
}

// Either letter case is accepted here.
bool IsHexText(const std::string& text, size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

}  // namespace

// The MD5 and the optional SHA-256 of one stream of bytes. A digest whose context fails is dropped and
// ends empty; the other goes on.
class DigestStream::Contexts {
public:
    explicit Contexts(bool withSha256)
        : m_md5(NewDigest(EVP_md5())), m_sha256(withSha256 ? NewDigest(EVP_sha256()) : nullptr) {}

    void Update(const unsigned char* data, size_t size) {
        // Example: a 150 KiB buffer is fed as slices of 64, 64 and 22 KiB, each going to MD5 and
        // then to SHA-256.
        for (size_t done = 0; done < size; done += kPassBlock) {
            const size_t length = std::min(kPassBlock, size - done);
            Feed(m_md5, data + done, length);
            Feed(m_sha256, data + done, length);
        }
    }

    Digests Finish() { return {nsUtility::Finish(m_md5.get()), nsUtility::Finish(m_sha256.get())}; }

private:
    static void Feed(MdCtx& ctx, const unsigned char* data, size_t size) {
        if (ctx && EVP_DigestUpdate(ctx.get(), data, size) != 1) ctx.reset();
    }

    MdCtx m_md5;
    MdCtx m_sha256;
};

DigestStream::DigestStream(bool withSha256)
    : m_withSha256(withSha256), m_contexts(std::make_unique<Contexts>(withSha256)) {}
DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::Update(const void* data, size_t size) {
    m_contexts->Update(static_cast<const unsigned char*>(data), size);
}

Digests DigestStream::Finish() {
    const Digests digests = m_contexts->Finish();
    // Fresh contexts make the stream reusable, since a finalised EVP context cannot take more
    // data.
    m_contexts = std::make_unique<Contexts>(m_withSha256);
    return digests;
}

Digests BufferDigests(const void* data, size_t size, bool withSha256) {
    DigestStream digests(withSha256);
    digests.Update(data, size);
    return digests.Finish();
}

Digests FileDigests(const std::string& path, bool withSha256) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rbe"));
    // A file that cannot be opened gives both digests empty.
    if (!file) {
        return {};
    }
    DigestStream digests(withSha256);
    // The file is read front to back in whole multiples of the 4096-byte block; larger reads save most of
    // the system calls, and stdio's own buffer would only copy the bytes once more.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    // 64 blocks of 4096 bytes, so each call reads up to 256 KiB.
    std::vector<unsigned char> chunk(kFileBlock * kBlocksPerRead);
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        digests.Update(chunk.data(), got);
        // A short read ends the loop at end of file or on an error, and ferror below tells the two
        // apart. An empty file ends at once with the digests of no bytes.
        if (got < chunk.size()) {
            break;
        }
    }
    // A read error discards the partial digests and returns both empty.
    if (std::ferror(file.get())) {
        return {};
    }
    return digests.Finish();
}

std::string BufferMd5(const void* data, size_t size) { return BufferDigests(data, size, false).md5; }

std::string FileMd5(const std::string& path) { return FileDigests(path, false).md5; }

bool IsMd5Text(const std::string& text) { return IsHexText(text, 32); }

bool IsSha256Text(const std::string& text) { return IsHexText(text, 64); }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool DigestsMatch(const Digests& actual, const std::string& md5, const std::string& sha256) {
    // An empty expected SHA-256 is not checked. A non-empty one also needs a computed SHA-256,
    // which is empty when the stream was built without it.
    return !actual.md5.empty() && EqualsIgnoringCase(actual.md5, md5) &&
           (sha256.empty() || (!actual.sha256.empty() && EqualsIgnoringCase(actual.sha256, sha256)));
}

}  // namespace nsUtility
