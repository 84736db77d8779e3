/*
 * Fills HostFacts from uname, mapping machine names to the conventions' architecture names and
 * passing unknown ones through unchanged.
 */
#include <sys/utsname.h>

#include <map>

#include "os/HostFacts.h"

namespace os {

HostFacts ReadHostFacts() {
    static const std::map<std::string, std::string> kArchNames = {
        {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i386", "x86"},    {"i686", "x86"},
        {"armv7l", "arm32"}, {"armv6l", "arm32"},  {"ppc64", "ppc64"}, {"ppc64le", "ppc64"},
        {"ppc", "ppc32"},    {"s390x", "s390x"},   {"ia64", "ia64"},
    };
    HostFacts facts;
    facts.osType = "linux";
    struct utsname name {};
    // If uname fails, only osType is set; arch and osVersion stay empty.
    if (::uname(&name) != 0) return facts;
    const auto known = kArchNames.find(name.machine);
    facts.arch = known != kArchNames.end() ? known->second : std::string(name.machine);
    facts.osVersion = name.release;
    return facts;
}

}  // namespace os
