#include <net/if_arp.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

#include "os/NetworkAdapters.h"

namespace os {
namespace {

namespace fs = std::filesystem;

long ReadNumber(const fs::path& path, long fallback) {
    std::ifstream in(path);
    long value = fallback;
    if (!(in >> value)) return fallback;
    return value;
}

AdapterType Classify(const fs::path& entry, long arpType) {
    std::error_code error;
    const fs::path device = fs::canonical(entry, error);
    if (!error && device.string().find("/devices/virtual/") != std::string::npos)
        return AdapterType::kVirtual;
    if (fs::exists(entry / "wireless", error) || fs::exists(entry / "phy80211", error)) {
        return AdapterType::kIeee80211;
    }
    return arpType == ARPHRD_ETHER ? AdapterType::kEthernet : AdapterType::kOther;
}

std::string Describe(const fs::path& entry, const std::string& name) {
    std::error_code error;
    const fs::path driver = fs::read_symlink(entry / "device" / "driver", error);
    if (error || driver.filename().empty()) return name;
    return driver.filename().string();
}

}  // namespace

std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters(const fs::path& sysClassNet) {
    std::error_code error;
    fs::directory_iterator it(sysClassNet, error);
    if (error) return std::nullopt;
    std::vector<std::pair<long, NetworkAdapter>> found;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        const long arpType = ReadNumber(entry.path() / "type", -1);
        if (arpType == ARPHRD_LOOPBACK) continue;
        const long index = ReadNumber(entry.path() / "ifindex", 0);
        found.emplace_back(
            index, NetworkAdapter{name, Describe(entry.path(), name), Classify(entry.path(), arpType)});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NetworkAdapter> adapters;
    for (auto& [index, adapter] : found) adapters.push_back(std::move(adapter));
    return adapters;
}

}  // namespace os
