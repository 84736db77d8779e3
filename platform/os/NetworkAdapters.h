#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Interface types, numbered as the adapter lists of other systems number them.
enum class AdapterType : uint32_t {
    kOther = 1,
    kEthernet = 6,
    kVirtual = 53,  // software devices: bridges, tunnels, dummies, veth pairs
    kIeee80211 = 71,
};

struct NetworkAdapter {
    std::string name;         // interface name
    std::string description;  // driver name, or the interface name when there is no device
    AdapterType type;
};

// The network interfaces of this network namespace except loopback, in interface-index order.
// Reads the kernel's device folder (`sysClassNet`, which must reflect this namespace); nullopt when
// it cannot be listed.
std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters(
    const std::filesystem::path& sysClassNet = "/sys/class/net");

}  // namespace os
