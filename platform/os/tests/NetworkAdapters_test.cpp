#include "os/NetworkAdapters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using os::AdapterType;

// A copy of the kernel's layout: devices under /sys/devices, links to them in /sys/class/net.
class FakeSysfs : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sysfs-XXXXXX").string();
        m_root = mkdtemp(pattern.data());
        fs::create_directories(m_root / "class/net");
        fs::create_directories(m_root / "bus/pci/drivers/e1000e");
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path AddDevice(const std::string& parent, const std::string& name, int arpType, int index) {
        const fs::path device = m_root / "devices" / parent / "net" / name;
        fs::create_directories(device);
        std::ofstream(device / "type") << arpType << "\n";
        std::ofstream(device / "ifindex") << index << "\n";
        fs::create_directory_symlink(fs::relative(device, m_root / "class/net"), m_root / "class/net" / name);
        return device;
    }

    fs::path m_root;
};

TEST_F(FakeSysfs, ListsAdaptersByIndexWithTheirTypes) {
    AddDevice("pci0000:00/0000:00:1f.6", "enp0s31f6", 1, 2);
    const auto wifi = AddDevice("pci0000:00/0000:00:14.3", "wlp0s20f3", 1, 4);
    fs::create_directory(wifi / "wireless");
    AddDevice("virtual", "lo", 772, 1);
    AddDevice("virtual", "br0", 1, 3);
    AddDevice("pci0000:00/0000:00:1e.0", "ib0", 32, 5);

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
    const fs::path function = m_root / "devices/pci0000:00/0000:00:03.0";
    fs::create_directory_symlink(fs::relative(m_root / "bus/pci/drivers/e1000e", function),
                                 function / "driver");
    fs::create_directory_symlink(fs::relative(function, eth), eth / "device");
    AddDevice("virtual", "dummy0", 1, 3);

    const auto adapters = os::ListNetworkAdapters(m_root / "class/net");
    ASSERT_TRUE(adapters.has_value());
    ASSERT_EQ(adapters->size(), 2u);
    EXPECT_EQ((*adapters)[0].description, "e1000e");
    EXPECT_EQ((*adapters)[1].description, "dummy0");
}

TEST_F(FakeSysfs, UnreadableListIsNullopt) {
    EXPECT_FALSE(os::ListNetworkAdapters(m_root / "absent").has_value());
}

TEST(NetworkAdapters, ThisMachineNeverListsLoopback) {
    const auto adapters = os::ListNetworkAdapters();
    ASSERT_TRUE(adapters.has_value());
    for (const auto& adapter : *adapters) EXPECT_NE(adapter.name, "lo");
}

}  // namespace
