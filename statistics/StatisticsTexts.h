#pragma once

#include <cstdint>
#include <string>

namespace statistics {

// Attribute texts of the enums; "unknown" for a value out of range.
std::string BrandText(int32_t brand);
std::string EnvText(int32_t env);
std::string RoomTypeText(int32_t roomType);

}  // namespace statistics
