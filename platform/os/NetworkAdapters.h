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

// What an interface is for, beyond its type: the kinds that carry no traffic of their own to the
// network (or not the user's), which a reader of the machine's connection passes over.
enum class AdapterKind {
    kOrdinary,
    kBluetooth,   // a Bluetooth network (PAN) interface: device type "bluetooth"
    kHostOnly,    // a hypervisor's host-only adapter: VMware "vmnet", VirtualBox "vboxnet" (name or driver)
    kWifiDirect,  // a Wi-Fi Direct (P2P) group interface: a wireless interface named "p2p-..."
};

struct NetworkAdapter {
    std::string name;         // interface name
    std::string description;  // driver name, or the interface name when there is no device
    AdapterType type;
    AdapterKind kind = AdapterKind::kOrdinary;
};

// The network interfaces of this network namespace except loopback, in interface-index order.
// Reads the kernel's device folder (`sysClassNet`, which must reflect this namespace): the ARP type
// ("type"), the device type of "uevent" (DEVTYPE: "wlan", "bluetooth", "bridge", ...), the driver
// of the device, and whether the device is a software one (under /sys/devices/virtual); nullopt
// when it cannot be listed.
std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters(
    const std::filesystem::path& sysClassNet = "/sys/class/net");

}  // namespace os
