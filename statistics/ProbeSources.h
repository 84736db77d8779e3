#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/DisplayMonitors.h"
#include "os/NetworkAdapters.h"
#include "os/SystemInfo.h"

namespace statistics {

// Where the environment probe gets its raw machine facts. `System()` reads this machine; tests
// give their own. The functions may be called from the probe's watcher threads as well as the
// host's, one at a time.
struct ProbeSources {
    std::function<std::string()> cpuName;
    std::function<int()> processorCount;
    std::function<uint64_t()> physicalMemory;
    std::function<std::vector<os::MonitorSize>()> monitorSizes;
    std::function<std::optional<std::vector<os::NetworkAdapter>>()> networkAdapters;
    std::function<os::DeviceIdentity()> deviceIdentity;

    static ProbeSources System();
};

}  // namespace statistics
