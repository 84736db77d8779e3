#pragma once

#include <cstdint>
#include <string>
#include <vector>

class RemoteUpdateInfo;

// One fragment of a package as its description names it.
struct FragmentIdentity {
    int32_t index = 0;
    int32_t size = 0;
    std::string hash;  // as the description gives it

    bool operator==(const FragmentIdentity&) const = default;
};

// What makes two downloads the same package: kept sections of one may continue the other only when the
// identities are equal as a whole. Every member that the description or the source contributes to the
// bytes or their checks belongs here.
struct PackageIdentity {
    std::string version;
    int64_t totalSize = 0;
    std::string hash;    // of the whole package
    std::string source;  // the package address
    std::vector<FragmentIdentity> fragments;

    bool operator==(const PackageIdentity&) const = default;

    // The identity of the package `description` announces at `source`.
    static PackageIdentity Of(const RemoteUpdateInfo& description, const std::string& source);
};
