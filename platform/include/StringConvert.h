#pragma once

#include <string>
#include <string_view>

#include "SkeinExport.h"

// UTF-8 (narrow) <-> wide text. Malformed input never throws: an invalid UTF-8 sequence or an
// unpaired surrogate becomes U+FFFD.
SKEIN_API std::wstring StringToWString(std::string_view text);
SKEIN_API std::string WStringToString(std::wstring_view text);
