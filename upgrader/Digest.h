#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace nsUtility {

// MD5 digests as 32 lower-case hexadecimal digits; empty text when the file cannot be read or hashing
// fails. Safe from any thread.
std::string FileMd5(const std::string& path);
std::string BufferMd5(const void* data, size_t size);

// The MD5 and, when asked for, the SHA-256 (64 lower-case hexadecimal digits) of the same bytes, both
// taken in one pass: each block feeds the two digests while it is still in the cache, and a file is read
// once. A digest that cannot be computed (or a file that cannot be read) is empty; sha256 is empty when
// not asked for.
struct Digests {
    std::string md5;
    std::string sha256;
};
Digests FileDigests(const std::string& path, bool withSha256);

// The same digests of bytes given piece by piece, for bytes that arrive in pieces (a section of a download)
// and are hashed while they are still in the cache. Finish answers what BufferDigests answers for all the
// pieces joined, and starts the digests afresh. One thread at a time.
class DigestStream {
public:
    explicit DigestStream(bool withSha256);
    ~DigestStream();
    DigestStream(DigestStream&&) noexcept;
    DigestStream& operator=(DigestStream&&) noexcept;

    void Update(const void* data, size_t size);
    Digests Finish();

private:
    class Contexts;
    bool m_withSha256;
    std::unique_ptr<Contexts> m_contexts;
};
Digests BufferDigests(const void* data, size_t size, bool withSha256);

// True for 32 (MD5) or 64 (SHA-256) hexadecimal digits of either case.
bool IsMd5Text(const std::string& text);
bool IsSha256Text(const std::string& text);
// Digest texts compare equal whatever the case of their hexadecimal letters.
bool EqualsIgnoringCase(const std::string& a, const std::string& b);
// True when `actual` holds the MD5 `md5` and, where `sha256` is not empty, the SHA-256 `sha256`.
bool DigestsMatch(const Digests& actual, const std::string& md5, const std::string& sha256);

}  // namespace nsUtility
