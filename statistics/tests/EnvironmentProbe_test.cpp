/*
 * Tests the environment probe's rules and its reading pattern: which adapter decides the network
 * type, how maker and model join into the device model, and that the device identity is read once
 * while adapters are read on every query. The parameterised suites pair an input with its expected
 * text; the last test counts calls made to fake sources.
 */
#include "EnvironmentProbe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using os::AdapterKind;
using os::AdapterType;
using statistics::EnvironmentProbe;

// Fills both leading string fields with `name`, so cases differ only in type and kind.
os::NetworkAdapter Adapter(const std::string& name, AdapterType type,
                           AdapterKind kind = AdapterKind::kOrdinary) {
    return os::NetworkAdapter{name, name, type, kind};
}

struct NetworkCase {
    const char* name;
    std::optional<std::vector<os::NetworkAdapter>> adapters;
    // The text NetworkTypeOf must return for `adapters`; a nullopt list is the case of an adapter
    // list that could not be read.
    std::string expected;
};

class NetworkType : public testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkType, FirstRemainingEthernetOrWirelessAdapterDecides) {
    EXPECT_EQ(EnvironmentProbe::NetworkTypeOf(GetParam().adapters), GetParam().expected);
}

// The adapters as the OS layer reads them from sysfs (see the OS layer's tests for the facts behind
// each type and kind).
INSTANTIATE_TEST_SUITE_P(
    Adapters, NetworkType,
    testing::Values(
        NetworkCase{"ListUnreadable", std::nullopt, "Unknown"},
        NetworkCase{"NoAdapters", std::vector<os::NetworkAdapter>{}, "Unknown"},
        NetworkCase{
            "VirtualSwitchThenWifi",
            std::vector{Adapter("virbr0", AdapterType::kVirtual), Adapter("wlp2s0", AdapterType::kIeee80211)},
            "Wi-Fi"},
        NetworkCase{"BluetoothPanSkipped",
                    std::vector{Adapter("bnep0", AdapterType::kEthernet, AdapterKind::kBluetooth),
                                Adapter("wlp2s0", AdapterType::kIeee80211)},
                    "Wi-Fi"},
        NetworkCase{"EveryPassedOverKindSkipped",
                    std::vector{Adapter("vmnet8", AdapterType::kEthernet, AdapterKind::kHostOnly),
                                Adapter("vboxnet0", AdapterType::kEthernet, AdapterKind::kHostOnly),
                                Adapter("p2p-wlp2s0-0", AdapterType::kIeee80211, AdapterKind::kWifiDirect),
                                Adapter("bnep0", AdapterType::kEthernet, AdapterKind::kBluetooth)},
                    "Unknown"},
        NetworkCase{
            "SoftwareDevicesAreNeither",
            std::vector{Adapter("docker0", AdapterType::kVirtual), Adapter("ib0", AdapterType::kOther),
                        Adapter("enp0s31f6", AdapterType::kEthernet)},
            "Ethernet"},
        NetworkCase{"FirstOfBothWins",
                    std::vector{Adapter("wlp2s0", AdapterType::kIeee80211),
                                Adapter("enp0s31f6", AdapterType::kEthernet)},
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

// An absent, empty or "Not set" maker is dropped and the model stands alone; an absent, empty or
// "Not set" model makes the whole result "Not set", even with a maker present.
INSTANTIATE_TEST_SUITE_P(
    Firmware, DeviceModel,
    testing::Values(ModelCase{"NothingExposed", std::nullopt, std::nullopt, "Not set"},
                    ModelCase{"MakerAndModel", "LENOVO", "20XW004GUS", "LENOVO 20XW004GUS"},
                    ModelCase{"EmptyMaker", "", "X1", "X1"}, ModelCase{"NoMaker", std::nullopt, "X1", "X1"},
                    ModelCase{"MakerNotSet", "Not set", "X1", "X1"},
                    ModelCase{"EmptyModel", "Dell Inc.", "", "Not set"},
                    ModelCase{"ModelNotSet", "Dell Inc.", "Not set", "Not set"}),
    [](const auto& info) { return std::string(info.param.name); });

// The identity count is already 1 right after construction and stays 1 across two DeviceModel
// queries, while two NetworkType queries give two adapter reads.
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
        return std::optional(std::vector{Adapter("enp0s31f6", AdapterType::kEthernet)});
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
