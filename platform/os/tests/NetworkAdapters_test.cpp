/*
 * Tests os::ListNetworkAdapters against a fake sysfs in a temporary folder, and once against
 * whatever the argument-less call lists. FakeSysfs creates device folders with type and ifindex
 * files, links them from class/net, and can link a driver to the parent device. The tests expect
 * adapters ordered by ifindex with lo left out. Each adapter should have a type and kind that
 * follow from its ARP type, uevent DEVTYPE, device path, interface name and driver. Its
 * description should be the driver name, or the interface name when there is no driver.
 */
#include "os/NetworkAdapters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using os::AdapterKind;
using os::AdapterType;

// A copy of the kernel's layout: devices under /sys/devices, links to them in /sys/class/net.
class FakeSysfs : public testing::Test {
protected:
    // Creates class/net up front so a test with no devices still finds the folder.
    void SetUp() override { fs::create_directories(m_root / "class/net"); }

    // Builds devices/<parent>/net/<name> with `type` holding the ARP type and `ifindex` holding
    // the index. It then links class/net/<name> to that folder by a relative path and returns the
    // device folder so callers can add files.
    fs::path AddDevice(const std::string& parent, const std::string& name, int arpType, int index) {
        const fs::path device = m_root / "devices" / parent / "net" / name;
        fs::create_directories(device);
        std::ofstream(device / "type") << arpType << "\n";
        std::ofstream(device / "ifindex") << index << "\n";
        fs::create_directory_symlink(fs::relative(device, m_root / "class/net"), m_root / "class/net" / name);
        return device;
    }

    // Links the interface's device to `driver`, as the kernel does for a bound driver.
    void LinkDriver(const fs::path& interface, const std::string& parent, const std::string& driver) {
        // The driver link sits on the parent function. It is made only if absent, so several
        // interfaces under one function can share it.
        const fs::path function = m_root / "devices" / parent;
        const fs::path driverFolder = m_root / "bus/drivers" / driver;
        fs::create_directories(driverFolder);
        if (!fs::exists(function / "driver")) {
            fs::create_directory_symlink(fs::relative(driverFolder, function), function / "driver");
        }
        // The interface's device link points back up to the function, relative to the interface
        // folder.
        fs::create_directory_symlink(fs::relative(function, interface), interface / "device");
    }

    const testsupport::TempFolder m_folder{"sysfs"};

    // Bound after m_folder, since members are initialised in declaration order.
    const fs::path& m_root = m_folder.Path();
};

TEST_F(FakeSysfs, ListsAdaptersByIndexWithTheirTypes) {
    AddDevice("pci0000:00/0000:00:1f.6", "enp0s31f6", 1, 2);
    const auto wifi = AddDevice("pci0000:00/0000:00:14.3", "wlp0s20f3", 1, 4);
    // The wireless subfolder alone separates this ARP-type-1 device as kIeee80211 from the wired
    // card.
    fs::create_directory(wifi / "wireless");
    AddDevice("virtual", "lo", 772, 1);
    // br0 has the same ARP type as the wired card but sits under devices/virtual and is expected
    // as kVirtual.
    AddDevice("virtual", "br0", 1, 3);
    AddDevice("pci0000:00/0000:00:1e.0", "ib0", 32, 5);

    // Indexes were added as 2, 4, 1, 3, 5. The expected order is 2, 3, 4, 5, and lo (index 1, ARP
    // type 772) is absent.
    const auto adapters = os::ListNetworkAdapters(m_root / "class/net");
    ASSERT_TRUE(adapters.has_value());
    std::vector<std::tuple<std::string, AdapterType>> seen;
    for (const auto& adapter : *adapters) seen.emplace_back(adapter.name, adapter.type);
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, AdapterType>>{{"enp0s31f6", AdapterType::kEthernet},
                                                                       {"br0", AdapterType::kVirtual},
                                                                       {"wlp0s20f3", AdapterType::kIeee80211},
                                                                       {"ib0", AdapterType::kOther}}));
}

TEST_F(FakeSysfs, DescriptionIsTheDriverName) {
    const auto eth = AddDevice("pci0000:00/0000:00:03.0", "eth0", 1, 2);
    LinkDriver(eth, "pci0000:00/0000:00:03.0", "e1000e");
    AddDevice("virtual", "dummy0", 1, 3);

    const auto adapters = os::ListNetworkAdapters(m_root / "class/net");
    ASSERT_TRUE(adapters.has_value());
    ASSERT_EQ(adapters->size(), 2u);
    EXPECT_EQ((*adapters)[0].description, "e1000e");
    // dummy0 has no driver link, so its description falls back to its interface name.
    EXPECT_EQ((*adapters)[1].description, "dummy0");
}

// What the kernel shows of one interface: where its device sits, its ARP type, the DEVTYPE of its
// uevent and its driver.
struct InterfaceCase {
    const char* name;
    const char* interface;
    const char* parent;
    int arpType;
    const char* deviceType;  // empty: no DEVTYPE line
    const char* driver;      // empty: no driver link
    AdapterType type;
    AdapterKind kind;
};

class InterfaceFacts : public FakeSysfs, public testing::WithParamInterface<InterfaceCase> {};

TEST_P(InterfaceFacts, GiveTheTypeAndKind) {
    const InterfaceCase& c = GetParam();
    // Every case uses ifindex 2, since each instance lists exactly one adapter.
    const auto device = AddDevice(c.parent, c.interface, c.arpType, 2);
    std::ofstream uevent(device / "uevent");
    // An empty deviceType leaves the DEVTYPE line out; the INTERFACE and IFINDEX lines are always
    // written.
    if (*c.deviceType != '\0') uevent << "DEVTYPE=" << c.deviceType << "\n";
    uevent << "INTERFACE=" << c.interface << "\nIFINDEX=2\n";
    // Closed before listing, so the file's contents are written out when the adapters are read.
    uevent.close();
    if (*c.driver != '\0') LinkDriver(device, c.parent, c.driver);

    const auto adapters = os::ListNetworkAdapters(m_root / "class/net");
    ASSERT_TRUE(adapters.has_value());
    ASSERT_EQ(adapters->size(), 1u);
    EXPECT_EQ((*adapters)[0].type, c.type);
    EXPECT_EQ((*adapters)[0].kind, c.kind);
}

// Each case's first field becomes its test name through the last lambda. WifiDirectGroup shares
// WirelessCard's parent, DEVTYPE and driver and differs only in its interface name, yet expects
// kWifiDirect. vboxnet0 and virbr0 both sit under virtual, and only the host-only one gets
// kHostOnly.
INSTANTIATE_TEST_SUITE_P(
    Linux, InterfaceFacts,
    testing::Values(InterfaceCase{"WiredCard", "enp0s31f6", "pci0000:00/0000:00:1f.6", 1, "", "e1000e",
                                  AdapterType::kEthernet, AdapterKind::kOrdinary},
                    InterfaceCase{"WirelessCard", "wlp2s0", "pci0000:00/0000:02:00.0", 1, "wlan", "iwlwifi",
                                  AdapterType::kIeee80211, AdapterKind::kOrdinary},
                    InterfaceCase{"BluetoothPan", "bnep0",
                                  "pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/bluetooth/hci0", 1, "bluetooth",
                                  "", AdapterType::kEthernet, AdapterKind::kBluetooth},
                    InterfaceCase{"WifiDirectGroup", "p2p-wlp2s0-0", "pci0000:00/0000:02:00.0", 1, "wlan",
                                  "iwlwifi", AdapterType::kIeee80211, AdapterKind::kWifiDirect},
                    InterfaceCase{"VirtualBoxHostOnly", "vboxnet0", "virtual", 1, "", "",
                                  AdapterType::kVirtual, AdapterKind::kHostOnly},
                    InterfaceCase{"VmwareHostOnly", "vmnet8", "virtual", 1, "", "", AdapterType::kVirtual,
                                  AdapterKind::kHostOnly},
                    InterfaceCase{"Bridge", "virbr0", "virtual", 1, "bridge", "", AdapterType::kVirtual,
                                  AdapterKind::kOrdinary},
                    InterfaceCase{"UsbTethering", "usb0", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", 1, "",
                                  "rndis_host", AdapterType::kEthernet, AdapterKind::kOrdinary},
                    InterfaceCase{"Infiniband", "ib0", "pci0000:00/0000:00:1e.0", 32, "", "mlx5_core",
                                  AdapterType::kOther, AdapterKind::kOrdinary}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeSysfs, UnreadableListIsNullopt) {
    // A class/net folder that does not exist gives nullopt rather than an empty list.
    EXPECT_FALSE(os::ListNetworkAdapters(m_root / "absent").has_value());
}

TEST(NetworkAdapters, ThisMachineNeverListsLoopback) {
    // Only the absence of lo is checked, since the adapters listed vary from machine to machine.
    const auto adapters = os::ListNetworkAdapters();
    ASSERT_TRUE(adapters.has_value());
    for (const auto& adapter : *adapters) EXPECT_NE(adapter.name, "lo");
}

}  // namespace
