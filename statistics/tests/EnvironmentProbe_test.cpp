#include "EnvironmentProbe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using os::AdapterType;
using statistics::EnvironmentProbe;

os::NetworkAdapter Adapter(const std::string& description, AdapterType type) {
    return os::NetworkAdapter{"if", description, type};
}

struct NetworkCase {
    const char* name;
    std::optional<std::vector<os::NetworkAdapter>> adapters;
    std::string expected;
};

class NetworkType : public testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkType, FirstRemainingEthernetOrWirelessAdapterDecides) {
    EXPECT_EQ(EnvironmentProbe::NetworkTypeOf(GetParam().adapters), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, NetworkType,
    testing::Values(
        NetworkCase{"ListUnreadable", std::nullopt, "Unknown"},
        NetworkCase{"NoAdapters", std::vector<os::NetworkAdapter>{}, "Unknown"},
        NetworkCase{"HyperVSwitchThenWifi",
                    std::vector{Adapter("Hyper-V Virtual Ethernet Adapter #2", AdapterType::kEthernet),
                                Adapter("Intel(R) Wi-Fi 6 AX201 160MHz", AdapterType::kIeee80211)},
                    "Wi-Fi"},
        NetworkCase{"BluetoothWithMoreWordsSkipped",
                    std::vector{Adapter("Bluetooth Device (Personal Area Network)", AdapterType::kEthernet),
                                Adapter("Killer Wireless", AdapterType::kIeee80211)},
                    "Wi-Fi"},
        NetworkCase{"PrefixIsCaseSensitive", std::vector{Adapter("bluetooth device", AdapterType::kEthernet)},
                    "Ethernet"},
        NetworkCase{
            "EveryVirtualPrefixSkipped",
            std::vector{Adapter("VMware Virtual Ethernet Adapter for VMnet8", AdapterType::kEthernet),
                        Adapter("VirtualBox Host-Only Ethernet Adapter", AdapterType::kEthernet),
                        Adapter("Microsoft Wi-Fi Direct Virtual Adapter #3", AdapterType::kIeee80211)},
            "Unknown"},
        NetworkCase{
            "SoftwareDevicesAreNeither",
            std::vector{Adapter("docker0", AdapterType::kVirtual), Adapter("ib0", AdapterType::kOther),
                        Adapter("e1000e", AdapterType::kEthernet)},
            "Ethernet"},
        NetworkCase{"FirstOfBothWins",
                    std::vector{Adapter("iwlwifi", AdapterType::kIeee80211),
                                Adapter("e1000e", AdapterType::kEthernet)},
                    "Wi-Fi"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModelCase {
    const char* name;
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::string expected;
};

class DeviceModel : public testing::TestWithParam<ModelCase> {};

TEST_P(DeviceModel, MakerAndModelCombine) {
    EXPECT_EQ(EnvironmentProbe::DeviceModelOf(os::DeviceIdentity{GetParam().vendor, GetParam().product}),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, DeviceModel,
    testing::Values(ModelCase{"NothingExposed", std::nullopt, std::nullopt, "Not set"},
                    ModelCase{"MakerAndModel", "LENOVO", "20XW004GUS", "LENOVO 20XW004GUS"},
                    ModelCase{"EmptyMaker", "", "X1", "X1"}, ModelCase{"NoMaker", std::nullopt, "X1", "X1"},
                    ModelCase{"MakerNotSet", "Not set", "X1", "X1"},
                    ModelCase{"EmptyModel", "Dell Inc.", "", "Not set"},
                    ModelCase{"ModelNotSet", "Dell Inc.", "Not set", "Not set"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvironmentProbe, DeviceModelIsResolvedOnceAndOtherFactsOnEveryRead) {
    int identityReads = 0;
    int adapterReads = 0;
    statistics::ProbeSources sources;
    sources.deviceIdentity = [&] {
        ++identityReads;
        return os::DeviceIdentity{"HP", "EliteBook"};
    };
    sources.networkAdapters = [&] {
        ++adapterReads;
        return std::optional(std::vector{Adapter("e1000e", AdapterType::kEthernet)});
    };
    EnvironmentProbe probe(sources);
    EXPECT_EQ(identityReads, 1);
    EXPECT_EQ(probe.DeviceModel(), "HP EliteBook");
    EXPECT_EQ(probe.NetworkType(), "Ethernet");
    EXPECT_EQ(probe.NetworkType(), "Ethernet");
    EXPECT_EQ(probe.DeviceModel(), "HP EliteBook");
    EXPECT_EQ(identityReads, 1);
    EXPECT_EQ(adapterReads, 2);
}

}  // namespace
