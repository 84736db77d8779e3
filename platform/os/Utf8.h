#pragma once

#include <string>
#include <string_view>

namespace os {

// UTF-8 <-> wide (UTF-32 wchar_t) conversion at the OS boundary. Invalid input bytes become U+FFFD;
// nothing throws.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);

}  // namespace os
