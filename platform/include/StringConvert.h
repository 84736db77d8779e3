#pragma once

#include <string>
#include <string_view>

#include "SkeinExport.h"

// UTF-8 (narrow) <-> wide text, by the rule of os/Utf8.h: each malformed UTF-8 sequence, and each
// surrogate or out-of-range value in wide text, becomes one U+FFFD. Never throws.
SKEIN_API std::wstring StringToWString(std::string_view text);
SKEIN_API std::string WStringToString(std::wstring_view text);
