#pragma once

#include <string>

// Where a tool package and its manifest can be fetched (absolute http or https addresses).
struct VersionUrl {
    std::string packageUrl;
    std::string manifestUrl;

    bool operator==(const VersionUrl&) const = default;
};
