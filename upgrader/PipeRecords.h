#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The byte layouts the upgrader writes to the host's pipes (little-endian integers).
namespace PipeRecords {

constexpr int32_t kLevelError = 3;
constexpr int32_t kLevelInfo = 5;
constexpr size_t kStatusRecordSize = 8;
constexpr size_t kLogRecordSize = 516;
// UTF-16 code units of log text that fit the record beside its terminating NUL.
constexpr size_t kLogTextUnits = 255;

// Download percent at 0, install percent at 4.
std::array<uint8_t, kStatusRecordSize> EncodeStatus(int32_t downloadPercent, int32_t installPercent);
// Level at 0, then the UTF-8 `text` as UTF-16LE cut to 255 code units (never inside a surrogate pair),
// NUL-terminated; the rest of the record is zero.
std::array<uint8_t, kLogRecordSize> EncodeLog(int32_t level, std::string_view text);

}  // namespace PipeRecords
