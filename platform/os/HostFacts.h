#pragma once

#include <string>

namespace os {

// What kind of machine and system this is, in the words of the OpenTelemetry resource conventions.
struct HostFacts {
    std::string arch;       // "amd64", "arm64", "x86", "arm32", "ppc64", "s390x", else the machine name
    std::string osType;     // "linux"
    std::string osVersion;  // the kernel release
};

HostFacts ReadHostFacts();

}  // namespace os
