/*
 * Reads machine facts through the optional functions in ProbeSources, falling back to an empty
 * string, zero or empty list when a function is unset, and turns adapter lists and device
 * identities into display texts. The constructor resolves the device model once; ReadFacts gathers
 * the other facts under a mutex and stamps each reading with a rising serial, so a caller can tell
 * a later reading from an earlier one. SetChangeCallback replaces any running display and address
 * watchers with new ones that call the stored callback, and StopWatchers stops and drops them.
 */
#include "EnvironmentProbe.h"

#include <algorithm>
#include <utility>

namespace statistics {
namespace {

// Serves both as the fallback for a missing product or vendor and as the result when no model is
// known, so a source that reports this very text is treated as unknown.
constexpr std::string_view kNotSet = "Not set";

// Adapters that never carry the meeting's traffic themselves: Bluetooth network interfaces,
// hypervisors' host-only adapters and Wi-Fi Direct groups. (Virtual switches and bridges are
// software devices, which count as neither Ethernet nor Wi-Fi anyway.)
bool Skipped(const os::NetworkAdapter& adapter) { return adapter.kind != os::AdapterKind::kOrdinary; }

}  // namespace

// m_sources is declared before m_deviceModel, so it is already moved in when the model is computed
// from it; a missing deviceIdentity source gives an empty identity and so "Not set".
EnvironmentProbe::EnvironmentProbe(ProbeSources sources)
    : m_sources(std::move(sources)),
      m_deviceModel(
          DeviceModelOf(m_sources.deviceIdentity ? m_sources.deviceIdentity() : os::DeviceIdentity{})) {}

EnvironmentProbe::~EnvironmentProbe() { StopWatchers(); }

void EnvironmentProbe::SetChangeCallback(std::function<void()> callback) {
    // Old watchers are stopped before m_callback is replaced, so none of them can call it while it
    // changes.
    StopWatchers();
    m_callback = std::move(callback);
    // notify reads m_callback through this each time it runs, so the watchers must be stopped
    // before the probe goes away, as the destructor does.
    const auto notify = [this] {
        if (m_callback) m_callback();
    };
    m_displayWatcher = std::make_unique<os::DisplayChangeWatcher>(notify);
    m_addressWatcher = std::make_unique<os::AddressChangeWatcher>(notify);
}

void EnvironmentProbe::StopWatchers() {
    if (m_displayWatcher) m_displayWatcher->Stop();
    if (m_addressWatcher) m_addressWatcher->Stop();
    m_displayWatcher.reset();
    m_addressWatcher.reset();
}

std::string EnvironmentProbe::CpuName() const {
    return m_sources.cpuName ? m_sources.cpuName() : std::string();
}

int EnvironmentProbe::ProcessorCount() const {
    return m_sources.processorCount ? m_sources.processorCount() : 0;
}

uint64_t EnvironmentProbe::PhysicalMemory() const {
    return m_sources.physicalMemory ? m_sources.physicalMemory() : 0;
}

std::vector<os::MonitorSize> EnvironmentProbe::MonitorSizes() const {
    return m_sources.monitorSizes ? m_sources.monitorSizes() : std::vector<os::MonitorSize>();
}

std::string EnvironmentProbe::NetworkType() const {
    return NetworkTypeOf(m_sources.networkAdapters ? m_sources.networkAdapters() : std::nullopt);
}

EnvironmentProbe::Facts EnvironmentProbe::ReadFacts() const {
    std::lock_guard lock(m_readMutex);
    Facts facts;
    // Incremented under the lock, so the first reading gets 1 and serials never repeat; 0 stays
    // free to mean that nothing was read.
    facts.serial = ++m_serial;
    facts.cpuName = CpuName();
    facts.processorCount = ProcessorCount();
    facts.physicalMemory = PhysicalMemory();
    facts.monitorSizes = MonitorSizes();
    facts.networkType = NetworkType();
    return facts;
}

bool EnvironmentProbe::Facts::SameAs(const Facts& other) const {
    const auto sameSize = [](const os::MonitorSize& a, const os::MonitorSize& b) {
        return a.width == b.width && a.height == b.height;
    };
    // The four-iterator std::equal also compares lengths, so adding or removing a monitor counts
    // as a change; only width and height are compared, and the serials never are.
    return cpuName == other.cpuName && processorCount == other.processorCount &&
           physicalMemory == other.physicalMemory && networkType == other.networkType &&
           std::equal(monitorSizes.begin(), monitorSizes.end(), other.monitorSizes.begin(),
                      other.monitorSizes.end(), sameSize);
}

// List order decides: for a skipped adapter, then Wi-Fi, then Ethernet, the result is "Wi-Fi"; an
// absent or empty list, or one with no qualifying adapter, gives "Unknown".
std::string EnvironmentProbe::NetworkTypeOf(const std::optional<std::vector<os::NetworkAdapter>>& adapters) {
    if (adapters) {
        for (const auto& adapter : *adapters) {
            if (Skipped(adapter)) continue;
            if (adapter.type == os::AdapterType::kEthernet) return "Ethernet";
            if (adapter.type == os::AdapterType::kIeee80211) return "Wi-Fi";
        }
    }
    return "Unknown";
}

// For vendor "V" and product "M 5" this gives "V M 5"; with no vendor, "M 5"; with an empty or
// missing product, "Not set" whatever the vendor.
std::string EnvironmentProbe::DeviceModelOf(const os::DeviceIdentity& identity) {
    const std::string model = identity.product.value_or(std::string(kNotSet));
    const std::string maker = identity.vendor.value_or(std::string(kNotSet));
    if (model.empty() || model == kNotSet) return std::string(kNotSet);
    if (!maker.empty() && maker != kNotSet) return maker + " " + model;
    return model;
}

}  // namespace statistics
