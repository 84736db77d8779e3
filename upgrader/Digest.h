#pragma once

#include <cstddef>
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
Digests BufferDigests(const void* data, size_t size, bool withSha256);

// True for 32 (MD5) or 64 (SHA-256) hexadecimal digits of either case.
bool IsMd5Text(const std::string& text);
bool IsSha256Text(const std::string& text);
// Digest texts compare equal whatever the case of their hexadecimal letters.
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace nsUtility
