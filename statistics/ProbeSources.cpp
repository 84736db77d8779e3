/*
 * Fills each source with a lambda that calls the matching os function only when invoked, so
 * building the sources reads nothing from the machine.
 */
#include "ProbeSources.h"

namespace statistics {

ProbeSources ProbeSources::System() {
    ProbeSources sources;
    sources.cpuName = [] { return os::CpuName(); };
    sources.processorCount = [] { return os::ProcessorCount(); };
    sources.physicalMemory = [] { return os::PhysicalMemory(); };
    sources.monitorSizes = [] { return os::ListMonitorSizes(); };
    sources.networkAdapters = [] { return os::ListNetworkAdapters(); };
    sources.deviceIdentity = [] { return os::ReadDeviceIdentity(); };
    return sources;
}

}  // namespace statistics
