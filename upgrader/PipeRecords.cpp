/*
 * Builds the fixed-size, little-endian records the upgrader writes to the host's pipes, converting
 * log text from UTF-8 to UTF-16 through os::FromUtf8.
 */
#include "PipeRecords.h"

#include <string>

#include "os/Utf8.h"

namespace PipeRecords {
namespace {

void PutInt32(uint8_t* out, int32_t value) {
    // Cast to unsigned so that negative values keep their bit pattern: -1 becomes FF FF FF FF.
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

std::u16string ToUtf16(std::string_view utf8) {
    std::u16string units;
    for (const wchar_t c : os::FromUtf8(utf8)) {
        const auto code = static_cast<uint32_t>(c);
        // Code points above the 16-bit range become a surrogate pair: U+1F600 gives 0xD83D 0xDE00.
        if (code >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
    }
    return units;
}

}  // namespace

std::array<uint8_t, kStatusRecordSize> EncodeStatus(int32_t downloadPercent, int32_t installPercent) {
    std::array<uint8_t, kStatusRecordSize> record{};
    PutInt32(record.data(), downloadPercent);
    PutInt32(record.data() + 4, installPercent);
    return record;
}

std::array<uint8_t, kLogRecordSize> EncodeLog(int32_t level, std::string_view text) {
    std::array<uint8_t, kLogRecordSize> record{};
    PutInt32(record.data(), level);
    std::u16string units = ToUtf16(text);
    // After the level, the record holds 256 units; at most 255 are written, so the last two bytes
    // stay zero as the NUL.
    if (units.size() > kLogTextUnits) {
        size_t keep = kLogTextUnits;
        // A high surrogate without its partner would not decode.
        if (units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF) --keep;
        units.resize(keep);
    }
    for (size_t i = 0; i < units.size(); ++i) {
        // Low byte first.
        record[4 + 2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
        record[5 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
    }
    return record;
}

}  // namespace PipeRecords
