#pragma once

#include <cstddef>
#include <string>

namespace nsUtility {

// MD5 digests as 32 lower-case hexadecimal digits; empty text when the file cannot be read or hashing
// fails. Safe from any thread.
std::string FileMd5(const std::string& path);
std::string BufferMd5(const void* data, size_t size);

// True for 32 hexadecimal digits of either case.
bool IsMd5Text(const std::string& text);

}  // namespace nsUtility
