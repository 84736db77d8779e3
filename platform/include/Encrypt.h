#pragma once

#include <string>
#include <string_view>

#include "SkeinExport.h"

namespace Encrypt {

// SHA-1 of the bytes of `text` as 40 lower-case hexadecimal digits. Any thread.
SKEIN_API std::string ToSHA1(std::string_view text);

}  // namespace Encrypt
