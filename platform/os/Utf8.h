#pragma once

#include <string>
#include <string_view>

namespace os {

// UTF-8 <-> wide (UTF-32 wchar_t) text: the one conversion every component uses, with one rule for
// invalid input. In UTF-8, a byte that cannot start a sequence becomes one U+FFFD, and so does a
// sequence that breaks off, is overlong, encodes a surrogate or lies beyond U+10FFFF (all of its bytes
// together); decoding resumes at the first byte that does not belong to it, so the character after a
// fault is kept. In wide text, a surrogate (even one of a pair) or a value beyond U+10FFFF becomes
// U+FFFD. The output is always well formed. Only std::bad_alloc can escape.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);

}  // namespace os
