/*
 * Computes MD5 digests through OpenSSL's EVP interface and renders them as lower-case hex. A
 * buffer is digested in one update; a file is read unbuffered in 256 KiB chunks. Every failure,
 * from opening the file to finalising the digest, yields an empty string rather than an error.
 */
#include "Md5.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

namespace nsUtility {
namespace {

constexpr size_t kFileBlock = 4096;
constexpr size_t kBlocksPerRead = 64;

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
        // The high nibble comes first, so the byte 0x3c becomes "3c".
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0x0f]);
    }
    return text;
}

MdCtx NewMd5() {
    MdCtx ctx(EVP_MD_CTX_new());
    // A context that fails to initialise is released, so callers only need to test for null.
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        ctx.reset();
    }
    return ctx;
}

std::string Finish(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) {
        return {};
    }
    return ToHex(digest.data(), length);
}

}  // namespace

std::string BufferMd5(const void* data, size_t size) {
    MdCtx ctx = NewMd5();
    if (!ctx || EVP_DigestUpdate(ctx.get(), data, size) != 1) {
        return {};
    }
    return Finish(ctx.get());
}

std::string FileMd5(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rbe"));
    MdCtx ctx = NewMd5();
    if (!file || !ctx) {
        return {};
    }
    // The file is read front to back in whole multiples of the 4096-byte block; larger reads save most of
    // the system calls, and stdio's own buffer would only copy the bytes once more.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    // 64 blocks of 4096 bytes gives 262144 bytes per read.
    std::vector<unsigned char> chunk(kFileBlock * kBlocksPerRead);
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        if (got > 0 && EVP_DigestUpdate(ctx.get(), chunk.data(), got) != 1) {
            return {};
        }
        // A short read means either end of file or an error. The ferror test below tells the two
        // apart, so a read error never yields the digest of a truncated file.
        if (got < chunk.size()) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        return {};
    }
    return Finish(ctx.get());
}

bool IsMd5Text(const std::string& text) {
    if (text.size() != 32) {
        return false;
    }
    for (const char c : text) {
        // The cast keeps bytes above 0x7f from reaching isxdigit as negative values, which it does
        // not accept.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace nsUtility
