/*
 * Maps brand, env and room-type numbers to their attribute texts by table lookup, each array
 * position matching the enum value.
 */
#include "StatisticsTexts.h"

#include <array>

namespace statistics {
namespace {

template <std::size_t N>
std::string Lookup(const std::array<const char*, N>& texts, int32_t value) {
    // Testing the sign before the cast keeps -1 from becoming a huge index; RoomTypeText(2) gives
    // "unknown".
    if (value < 0 || static_cast<std::size_t>(value) >= N) return "unknown";
    return texts[static_cast<std::size_t>(value)];
}

}  // namespace

std::string BrandText(int32_t brand) { return Lookup(std::array{"tz", "vb", "pkr", "gov"}, brand); }

std::string EnvText(int32_t env) { return Lookup(std::array{"real", "stage", "alpha"}, env); }

std::string RoomTypeText(int32_t roomType) { return Lookup(std::array{"1v1", "1vn"}, roomType); }

}  // namespace statistics
