/*
 * Walks a raw SMBIOS table structure by structure to pull out the system UUID, then renders it as
 * text. FindSystemUuid bounds the walk by the smaller of the header's declared length and the
 * bytes actually held, skipping each structure's formatted area and then its string set. Format
 * reorders the first eight bytes while hex-encoding all sixteen, and FromRawTable chains the two,
 * turning absence into an empty string.
 */
#include "SmbiosDeviceId.h"

#include <algorithm>

namespace Skein {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kLengthOffset = 4;
constexpr uint8_t kSystemInformation = 1;
constexpr uint8_t kMinimumSystemInformationLength = 25;
constexpr size_t kUuidOffset = 8;

// Little-endian 32-bit read of bytes 4 to 7: bytes 10 00 00 00 give 16. The caller has already
// checked that the eight header bytes exist.
uint32_t ReadLength(const std::vector<uint8_t>& raw) {
    return static_cast<uint32_t>(raw[kLengthOffset]) | static_cast<uint32_t>(raw[kLengthOffset + 1]) << 8 |
           static_cast<uint32_t>(raw[kLengthOffset + 2]) << 16 |
           static_cast<uint32_t>(raw[kLengthOffset + 3]) << 24;
}

bool AllBytesAre(const SmbiosDeviceId::Uuid& uuid, uint8_t value) {
    return std::all_of(uuid.begin(), uuid.end(), [value](uint8_t byte) { return byte == value; });
}

}  // namespace

std::optional<SmbiosDeviceId::Uuid> SmbiosDeviceId::FindSystemUuid(const std::vector<uint8_t>& rawTable) {
    if (rawTable.size() < kHeaderSize) {
        return std::nullopt;
    }
    // The header's length is firmware data: never walk past what was actually read.
    const size_t end = kHeaderSize + std::min<size_t>(ReadLength(rawTable), rawTable.size() - kHeaderSize);
    // end never exceeds the vector size: a 100-byte vector whose header claims 1000 gives end 8 +
    // 92 = 100.
    size_t offset = kHeaderSize;
    while (offset + 4 <= end) {
        const uint8_t type = rawTable[offset];
        const uint8_t length = rawTable[offset + 1];
        // A structure shorter than its own 4-byte header (type, length, handle) means the table is
        // malformed, so the walk stops with no result.
        if (length < 4) {
            break;
        }
        if (type == kSystemInformation && length >= kMinimumSystemInformationLength) {
            // A structure that is long enough but whose 16 UUID bytes would run past end counts as
            // truncated: the walk ends rather than looking for a later one.
            if (offset + kUuidOffset + 16 > end) {
                break;
            }
            Uuid uuid;
            std::copy_n(rawTable.begin() + static_cast<std::ptrdiff_t>(offset + kUuidOffset), 16,
                        uuid.begin());
            if (AllBytesAre(uuid, 0x00) || AllBytesAre(uuid, 0xFF)) {
                return std::nullopt;
            }
            return uuid;
        }
        // Skip the formatted area, then the string set up to and including its double NUL.
        size_t next = offset + length;
        // If no double NUL appears before end, next stops at end - 1 and offset becomes end + 1,
        // ending the outer loop; a length that reaches past end skips the scan and ends it the
        // same way.
        while (next + 1 < end && !(rawTable[next] == 0 && rawTable[next + 1] == 0)) {
            ++next;
        }
        offset = next + 2;
    }
    return std::nullopt;
}

std::wstring SmbiosDeviceId::Format(const Uuid& uuid) {
    // Maps each output position to a source byte, reading the first four, the next two and the
    // next two reversed: bytes 00 11 22 ... FF give 33221100-5544-7766-8899-AABBCCDDEEFF.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(36);
    for (int position = 0; position < 16; ++position) {
        // Dashes before output bytes 4, 6, 8 and 10 make the 8-4-4-4-12 groups: 32 digits plus 4
        // dashes fill the 36 reserved characters.
        if (position == 4 || position == 6 || position == 8 || position == 10) {
            text.push_back(L'-');
        }
        const uint8_t byte = uuid[kOrder[position]];
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

std::wstring SmbiosDeviceId::FromRawTable(const std::vector<uint8_t>& rawTable) {
    std::optional<Uuid> uuid = FindSystemUuid(rawTable);
    return uuid ? Format(*uuid) : std::wstring();
}

}  // namespace Skein
