#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

// A user number as the host hands it over: 1 to 64 ASCII digits. Only such a number becomes part of
// a file name ("<userNo>.json"); anything else (a "../x", a '/') would name a file elsewhere.
inline bool IsUserNumber(std::string_view text) {
    constexpr size_t kMaxDigits = 64;
    return !text.empty() && text.size() <= kMaxDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
