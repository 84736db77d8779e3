/*
 * Reads processor, memory and firmware identity from Linux sources; each function stands alone and
 * returns an empty or zero value, or nullopt, when its source is unreadable.
 */
#include <sys/sysinfo.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

#include "os/SystemInfo.h"

namespace os {
namespace {

// Strips spaces, tabs and line ends at both ends: "  Intel  \n" becomes "Intel"; all-blank text
// becomes empty.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> ReadTrimmed(const std::filesystem::path& path) {
    std::ifstream in(path);
    // A file that opens but is empty yields an empty string, not nullopt, because getline then
    // fails without setting bad.
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    if (in.bad()) return std::nullopt;
    return Trim(text);
}

}  // namespace

std::string CpuName(const std::filesystem::path& cpuinfo) {
    std::ifstream in(cpuinfo);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Only the first line whose key, trimmed, is exactly "model name" is used; an unopenable
        // file ends the loop at once and gives an empty name.
        if (Trim(std::string_view(line).substr(0, colon)) == "model name") {
            return Trim(std::string_view(line).substr(colon + 1));
        }
    }
    return {};
}

int ProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which maps to 0.
    return count > 0 ? static_cast<int>(count) : 0;
}

uint64_t PhysicalMemory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes; widening first keeps the product from overflowing a
    // 32-bit unsigned long.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

DeviceIdentity ReadDeviceIdentity(const std::filesystem::path& dmiFolder) {
    return DeviceIdentity{ReadTrimmed(dmiFolder / "sys_vendor"), ReadTrimmed(dmiFolder / "product_name")};
}

}  // namespace os
