#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Skein {

// Reads the system UUID out of a raw SMBIOS table (the 'RSMB' layout: an 8-byte header whose
// 32-bit length at offset 4 counts the structure table that follows) and formats it as the device
// id. Pure functions over bytes; safe from any thread.
class SmbiosDeviceId {
public:
    using Uuid = std::array<uint8_t, 16>;

    // The 16 UUID bytes of the first System Information structure (type 1) longer than 24 bytes, as
    // stored. Absent when the table is truncated, has no such structure, or the UUID is all 0x00 or
    // all 0xFF (firmware that leaves it blank).
    static std::optional<Uuid> FindSystemUuid(const std::vector<uint8_t>& rawTable);
    // 36 characters, 8-4-4-4-12, upper-case hexadecimal, with the first three fields byte-swapped
    // into canonical order.
    static std::wstring Format(const Uuid& uuid);
    // Both steps; empty when no UUID is found.
    static std::wstring FromRawTable(const std::vector<uint8_t>& rawTable);
};

}  // namespace Skein
