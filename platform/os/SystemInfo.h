#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace os {

// Processor name ("model name" of the first processor in cpuinfo); empty when unavailable.
std::string CpuName(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

// Processors online; 0 when unknown.
int ProcessorCount();

// Total physical memory in bytes; 0 when unknown.
uint64_t PhysicalMemory();

// The maker and product name the firmware gives for this machine, each trimmed; a value is absent
// when the firmware does not expose it (many virtual machines).
struct DeviceIdentity {
    std::optional<std::string> vendor;
    std::optional<std::string> product;
};
DeviceIdentity ReadDeviceIdentity(const std::filesystem::path& dmiFolder = "/sys/class/dmi/id");

}  // namespace os
