/*
 * Lists network interfaces by reading each entry of the kernel's class folder: the ARP type,
 * ifindex, uevent DEVTYPE, driver link and canonical device path. Loopback is skipped, each
 * interface gets a type and a kind, and the list is sorted by interface index. Only a folder that
 * cannot be listed makes the result nullopt; an unreadable attribute falls back to a default for
 * that interface.
 */
#include <net/if_arp.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "os/NetworkAdapters.h"

namespace os {
namespace {

namespace fs = std::filesystem;

// A missing or non-numeric file gives the fallback. For example, an unreadable "type" gives -1,
// which is not loopback, so the interface is classified by its other attributes.
long ReadNumber(const fs::path& path, long fallback) {
    std::ifstream in(path);
    long value = fallback;
    if (!(in >> value)) return fallback;
    return value;
}

// The DEVTYPE the kernel gives the interface in its uevent; empty when none.
std::string DeviceType(const fs::path& entry) {
    std::ifstream in(entry / "uevent");
    constexpr std::string_view kKey = "DEVTYPE=";
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kKey)) return line.substr(kKey.size());
    }
    return {};
}

std::string DriverOf(const fs::path& entry) {
    std::error_code error;
    // The driver link points at the driver's folder, whose last component is the driver's name. An
    // interface without a device link gets an empty string.
    const fs::path driver = fs::read_symlink(entry / "device" / "driver", error);
    return error ? std::string() : driver.filename().string();
}

AdapterType Classify(const fs::path& entry, long arpType, const std::string& deviceType) {
    std::error_code error;
    // canonical resolves the class entry into the device tree. The software check comes first, so
    // a software interface is kVirtual even when it reports DEVTYPE "wlan".
    const fs::path device = fs::canonical(entry, error);
    if (!error && device.string().find("/devices/virtual/") != std::string::npos)
        return AdapterType::kVirtual;
    // With the error_code overload, a failed exists check yields false instead of throwing.
    if (deviceType == "wlan" || fs::exists(entry / "wireless", error) ||
        fs::exists(entry / "phy80211", error)) {
        return AdapterType::kIeee80211;
    }
    return arpType == ARPHRD_ETHER ? AdapterType::kEthernet : AdapterType::kOther;
}

AdapterKind KindOf(const std::string& name, AdapterType type, const std::string& deviceType,
                   const std::string& driver) {
    // The first match wins: Bluetooth, then host-only, then Wi-Fi Direct.
    if (deviceType == "bluetooth" || driver == "bnep") return AdapterKind::kBluetooth;
    if (name.starts_with("vmnet") || name.starts_with("vboxnet") || driver == "vmnet" ||
        driver == "vboxnetadp")
        return AdapterKind::kHostOnly;
    // Only a wireless interface can be Wi-Fi Direct, so a non-wireless "p2p-" name stays ordinary.
    if (type == AdapterType::kIeee80211 && name.starts_with("p2p-")) return AdapterKind::kWifiDirect;
    return AdapterKind::kOrdinary;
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
        // A missing ifindex sorts as 0, ahead of every real index.
        const long index = ReadNumber(entry.path() / "ifindex", 0);
        const std::string deviceType = DeviceType(entry.path());
        const std::string driver = DriverOf(entry.path());
        const AdapterType type = Classify(entry.path(), arpType, deviceType);
        // The description falls back to the interface name when no driver is found.
        found.emplace_back(index, NetworkAdapter{name, driver.empty() ? name : driver, type,
                                                 KindOf(name, type, deviceType, driver)});
    }
    // The sort is stable, so interfaces with equal indexes keep their directory order.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NetworkAdapter> adapters;
    for (auto& [index, adapter] : found) adapters.push_back(std::move(adapter));
    return adapters;
}

}  // namespace os
