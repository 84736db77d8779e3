#pragma once

#include <string>
#include <string_view>

namespace tavrin2 {

// Appends `text` as a JSON string literal: quotes, backslashes and control characters escaped,
// bytes that are not valid UTF-8 replaced by U+FFFD, so every spool line stays valid JSON
// whatever the caller passed.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tavrin2
