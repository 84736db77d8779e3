#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ProbeSources.h"
#include "os/AddressChangeWatcher.h"
#include "os/DisplayChangeWatcher.h"

namespace statistics {

// The machine facts behind the statistics attributes, with the two watchers that report when the
// display or the network changes. The device model is resolved once, at construction; the other
// facts are read afresh on every call.
//
// Threads: the watchers call the change callback on their own threads. `StopWatchers` (and the
// destructor) join them, so no callback runs once it has returned; it must not be called from the
// callback. The single fact readers may be called from any thread, one at a time; `ReadFacts`
// from any thread at any time (it takes its turn).
class EnvironmentProbe {
public:
    // The facts a refresh of the common attributes reads. `serial` orders reads: a higher one was
    // read later.
    struct Facts {
        uint64_t serial = 0;
        std::string cpuName;
        int processorCount = 0;
        uint64_t physicalMemory = 0;
        std::vector<os::MonitorSize> monitorSizes;
        std::string networkType;

        // The same machine state, whatever the serials.
        bool SameAs(const Facts& other) const;
    };

    explicit EnvironmentProbe(ProbeSources sources);
    ~EnvironmentProbe();
    EnvironmentProbe(const EnvironmentProbe&) = delete;
    EnvironmentProbe& operator=(const EnvironmentProbe&) = delete;

    // Stores the callback and starts the display watcher, then the address watcher (watchers
    // already running are stopped first).
    void SetChangeCallback(std::function<void()> callback);
    void StopWatchers();

    std::string CpuName() const;
    int ProcessorCount() const;
    uint64_t PhysicalMemory() const;
    std::vector<os::MonitorSize> MonitorSizes() const;
    std::string NetworkType() const;
    const std::string& DeviceModel() const { return m_deviceModel; }
    // All of the above but the device model. Blocks while the display server does not answer; call
    // it holding no lock that others wait for.
    Facts ReadFacts() const;

    // "Ethernet" or "Wi-Fi" from the first adapter of either type, passing over Bluetooth network
    // interfaces, host-only adapters and Wi-Fi Direct groups; otherwise "Unknown".
    static std::string NetworkTypeOf(const std::optional<std::vector<os::NetworkAdapter>>& adapters);
    // "maker model", the model alone when the maker is unknown, "Not set" when the model is.
    static std::string DeviceModelOf(const os::DeviceIdentity& identity);

private:
    mutable std::mutex m_readMutex;
    mutable uint64_t m_serial = 0;  // guarded by m_readMutex
    ProbeSources m_sources;
    std::string m_deviceModel;
    std::function<void()> m_callback;
    std::unique_ptr<os::DisplayChangeWatcher> m_displayWatcher;
    std::unique_ptr<os::AddressChangeWatcher> m_addressWatcher;
};

}  // namespace statistics
