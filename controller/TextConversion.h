#pragma once

#include <string>

// Conversions between the helper's wide text (UTF-32 here) and UTF-8, through Poco, since the
// controller does not link the utilities library. A character that cannot be converted becomes '?'.
// Never throws.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
