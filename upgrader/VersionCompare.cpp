/*
 * Compares version strings of dot-separated integers, each function answering -1, 0 or 1: one
 * reads exactly four fields with a tolerant integer reader, the other compares field by field over
 * their common length.
 */
#include "VersionCompare.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <vector>

namespace {

// Reads an optionally signed decimal number at `pos` after leading white space, as %d and atoi do;
// clamps to the int range. Answers false (and leaves `pos`) when there are no digits.
bool ReadInt(std::string_view text, size_t& pos, int& value) {
    size_t at = pos;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const size_t digits = at;
    int64_t magnitude = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        // Capping at INT_MAX + 1 keeps the int64 from overflowing on long digit runs and lets
        // "-2147483648" land exactly on INT_MIN; "99999999999" clamps to INT_MAX.
        magnitude = std::min<int64_t>(magnitude * 10 + (text[at] - '0'), int64_t{INT_MAX} + 1);
        ++at;
    }
    if (at == digits) return false;
    const int64_t signedValue = negative ? -magnitude : magnitude;
    value = static_cast<int>(std::clamp<int64_t>(signedValue, INT_MIN, INT_MAX));
    pos = at;
    return true;
}

int Sign(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int CompareDottedVersion(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view text) {
        std::vector<int> values(4, 0);
        size_t pos = 0;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                if (pos >= text.size() || text[pos] != '.') break;
                ++pos;
            }
            if (!ReadInt(text, pos, values[i])) break;
        }
        return values;
    };
    const auto left = parts(a);
    const auto right = parts(b);
    for (int i = 0; i < 4; ++i) {
        if (const int order = Sign(left[i], right[i]); order != 0) return order;
    }
    return 0;
}

int ComparePartwise(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view text) {
        std::vector<int> values;
        size_t start = 0;
        while (true) {
            const size_t dot = text.find('.', start);
            const std::string_view part =
                text.substr(start, dot == std::string_view::npos ? dot : dot - start);
            int value = 0;
            size_t pos = 0;
            // The return is ignored: a part without digits, such as the empty one in "1..2",
            // counts as 0.
            ReadInt(part, pos, value);
            values.push_back(value);
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        return values;
    };
    const auto left = parts(a);
    const auto right = parts(b);
    // Only the common prefix is compared, so "1.2" equals "1.2.5".
    for (size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        if (const int order = Sign(left[i], right[i]); order != 0) return order;
    }
    return 0;
}
