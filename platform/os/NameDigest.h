#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace os {

// A file name for an outside name (pipe, lock): the name itself (UTF-8) when it is made only of
// letters, digits, '.', '_' and '-', is not "." or "..", and has at most `maxLength` bytes; otherwise
// "h-" followed by 32 hexadecimal digits of its SHA-256 digest. Distinct names never meet by
// truncation. Empty when even the digest form does not fit `maxLength`.
std::string SafeFileName(std::wstring_view name, size_t maxLength);

}  // namespace os
