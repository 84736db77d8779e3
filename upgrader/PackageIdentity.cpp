/*
 * Builds a PackageIdentity from the description's version, total size and whole-package hash, plus
 * each fragment's index, size and hash in the description's order, together with the source
 * address. Because the fragments are compared as a vector, two identities are equal only if their
 * fragments come in the same order.
 */
#include "PackageIdentity.h"

#include "RemoteUpdateInfo.h"

PackageIdentity PackageIdentity::Of(const RemoteUpdateInfo& description, const std::string& source) {
    PackageIdentity identity{description.Version(), description.TotalSize(), description.Hash(), source, {}};
    identity.fragments.reserve(description.Fragments().size());
    for (const auto& fragment : description.Fragments()) {
        identity.fragments.push_back({fragment->index, fragment->size, fragment->hash});
    }
    return identity;
}
