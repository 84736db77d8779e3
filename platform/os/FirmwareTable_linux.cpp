/*
 * Reads the SMBIOS entry point and DMI table from sysfs under an injectable root and prefixes the
 * table with an 8-byte header. It also turns a machine-id file into a dashed, upper-case id.
 * `ReadSmallFile` caps every read, so an oversized file yields nothing rather than a truncated
 * result. Each call reads the files afresh.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "os/DebugSink.h"
#include "os/FirmwareTable.h"

namespace os {
namespace {

// At most `limit` bytes of a file; nullopt when it cannot be opened or is longer.
std::optional<std::vector<uint8_t>> ReadSmallFile(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    char buffer[4096];
    // The comma operator reads a block first and then tests `gcount`, so the final partial block
    // is still copied after end-of-file sets the fail state.
    while (in.read(buffer, sizeof(buffer)), in.gcount() > 0) {
        // Checked before inserting. Going over the limit discards what was read and returns
        // nullopt.
        if (data.size() + static_cast<size_t>(in.gcount()) > limit) {
            return std::nullopt;
        }
        data.insert(data.end(), buffer, buffer + in.gcount());
    }
    return data;
}

// For example, root "/tmp/t" gives "/tmp/t/etc/machine-id", and root "/" gives "/etc/machine-id".
std::string Join(const std::string& root, const char* relative) {
    if (root.empty() || root.back() == '/') {
        return root + relative;
    }
    return root + "/" + relative;
}

// Whether every user may read `path`. A file that only root may read would make the result depend on
// who asks.
bool ReadableByEveryone(const std::string& path) {
    struct stat info {};
    // Only the read permission for others is checked.
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0;
}

}  // namespace

std::optional<std::vector<uint8_t>> FirmwareTable::ReadRawSmbios() const {
    const std::string entryPath = Join(m_root, "sys/firmware/dmi/tables/smbios_entry_point");
    const std::string tablePath = Join(m_root, "sys/firmware/dmi/tables/DMI");
    if (!ReadableByEveryone(entryPath) || !ReadableByEveryone(tablePath)) {
        struct stat info {};
        // The message only appears when the table exists but is restricted. A missing table stays
        // silent.
        if (::stat(tablePath.c_str(), &info) == 0) {
            DebugOutput("[os] the firmware table is readable by root only: it does not decide the device id");
        }
        return std::nullopt;
    }
    const auto entry = ReadSmallFile(entryPath, 256);
    if (!entry) {
        return std::nullopt;
    }
    const auto& e = *entry;
    uint8_t major = 0, minor = 0, revision = 0;
    // The size checks keep the indices read below in range. `std::equal` compares only the
    // literal's first 5 (or 4) characters, not its terminating null.
    if (e.size() >= 24 && std::equal(e.begin(), e.begin() + 5, "_SM3_")) {
        major = e[7];
        minor = e[8];
        revision = e[10];
    } else if (e.size() >= 31 && std::equal(e.begin(), e.begin() + 4, "_SM_")) {
        major = e[6];
        minor = e[7];
        revision = e[30];
    } else {
        return std::nullopt;
    }
    const auto table = ReadSmallFile(tablePath, kMaxTableSize);
    // An empty table is refused as if missing.
    if (!table || table->empty()) {
        return std::nullopt;
    }
    // The length fits in 32 bits because the table is at most kMaxTableSize (16 MiB).
    const auto length = static_cast<uint32_t>(table->size());
    // Little-endian length, so 0x00012345 becomes the bytes 45 23 01 00.
    std::vector<uint8_t> raw = {0,
                                major,
                                minor,
                                revision,
                                static_cast<uint8_t>(length),
                                static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 24)};
    raw.insert(raw.end(), table->begin(), table->end());
    return raw;
}

std::optional<std::wstring> FirmwareTable::MachineIdDeviceId() const {
    // The first file holding a well-formed id wins, and the second is then not read.
    for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
        const auto content = ReadSmallFile(Join(m_root, file), 256);
        if (!content) {
            continue;
        }
        std::string id(content->begin(), content->end());
        // Strips the trailing newline and any other trailing whitespace.
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) {
            id.pop_back();
        }
        bool wellFormed = id.size() == 32;
        bool blank = true;
        for (char c : id) {
            wellFormed = wellFormed && std::isxdigit(static_cast<unsigned char>(c));
            // An id made only of '0' digits counts as blank and is skipped like a malformed one.
            blank = blank && c == '0';
        }
        if (!wellFormed || blank) {
            continue;
        }
        std::wstring out;
        for (size_t i = 0; i < id.size(); ++i) {
            // Dashes go before indices 8, 12, 16 and 20. For example,
            // "0123456789abcdef0123456789abcdef" becomes "01234567-89AB-CDEF-0123-456789ABCDEF".
            if (i == 8 || i == 12 || i == 16 || i == 20) {
                out += L'-';
            }
            out += static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(id[i])));
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace os
