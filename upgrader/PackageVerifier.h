#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "Digest.h"
#include "os/Registry.h"

// One log line of the upgrader: level 3 error, 5 information.
using LogLineFn = std::function<void(int level, std::string_view text)>;

// What a downloaded host installer must match before it may run.
struct PackageExpectations {
    int64_t totalSize = 0;
    // Accepted publishers from the update description: names separated by ';', or "ALL_PUBLISHER".
    std::string verification;
    // MD5 of the whole package, hexadecimal; empty skips the check.
    std::string hash;
    // SHA-256 of the whole package, 64 hexadecimal digits; empty skips the check. Computed in the same
    // pass over the file as the MD5.
    std::string sha256;
};

// What this installation itself trusts, installed beside the program. A description can narrow the
// accepted publishers, never widen them.
struct PackageTrust {
    // Publisher names separated by ';' (the pinned list); empty leaves the choice to the description.
    std::string acceptedPublishers;
    // PEM roots that replace the system's trust store; empty uses the system's store.
    std::string caFile;
    // PEM roots that verify the servers' TLS certificates instead of the system's store (private
    // mirrors); empty uses the system's store.
    std::string tlsCaFile = {};
    // The Ed25519 public key (PEM text) that every update description must be signed with; empty when
    // the trust file names none ("descriptionKey").
    std::string descriptionKey = {};
    // True when the trust file names a description key, even one that is refused: descriptions are then
    // required to be signed (and a refused key refuses them all).
    bool descriptionKeyNamed = false;
    // Why the installed trust file cannot be used (others may change it, or it does not parse). A refused
    // file refuses every installer: it never falls back to the description's rule.
    std::string refusal = {};
};

// Which rule chose the publishers a signature is checked against.
enum class PublisherRule {
    kNone,         // nothing installed, nothing described: no signature check
    kDescription,  // nothing installed: the description's list as it stands
    kPinned,       // the installed list (the description accepts all, names none or only others)
    kNarrowed,     // the description's names that the installed list holds
};
struct PublisherChoice {
    PublisherRule rule = PublisherRule::kNone;
    std::string accepted;  // the accepted-publisher text for the check
    bool operator==(const PublisherChoice&) const = default;
};

// Checks a downloaded installer in order: its size, its file version against the host's installed
// version (registry value "Version" of the key "Nimbal"), its publisher signature and its MD5; stops at
// the first failure. File-access failures are written to `out`, the others logged as error lines.
// Borrows the registry and the stream; one thread at a time. Blocks for the signature retries; the MD5
// is computed on a thread of its own while the version and signature are checked, and waited for.
class PackageVerifier {
public:
    static constexpr int kSignAttempts = 3;

    PackageVerifier(PackageExpectations expected, PackageTrust trust, const os::Registry& registry,
                    LogLineFn log, std::ostream& out);

    bool VerifyPackage(const std::string& path) const;
    // An upgrader pack under a signed description: its size and whole-file MD5 (required) and SHA-256
    // (when described); no version or signature, which a pack does not carry.
    bool VerifyPackDigests(const std::string& path) const;

    // Reads what an installation trusts from its JSON file {"acceptedPublishers": "A;B", "caFile":
    // "roots.pem", "tlsCaFile": "servers.pem", "descriptionKey": "description-key.pem"} (a relative file
    // name is found beside the JSON file). A missing file trusts nothing extra; one that others may
    // change (os::TrustedFile) or that does not parse comes back with its refusal, and so does one whose
    // named files are missing, may be changed by others, or (the key) hold no Ed25519 public key.
    static PackageTrust InstalledTrust(const std::string& file);

    // The accepted-publisher text the signature check runs with. Without an installed list, the
    // description's. With one, the description can only narrow it: its names that the list holds; an
    // empty description, "ALL_PUBLISHER" or only names outside the list leave the list itself.
    static PublisherChoice EffectivePublishers(const std::string& described, const std::string& installed);

private:
    bool CheckSize(const std::string& path) const;
    bool CheckVersion(const std::string& path) const;
    bool CheckSignature(const std::string& path) const;
    bool CheckHash(std::future<nsUtility::Digests> digest) const;
    // Reads a file the trust file names under the same rule; its text, or nullopt with the refusal set.
    static std::optional<std::string> ReadNamedFile(PackageTrust& trust, const char* key,
                                                    const std::string& path, size_t maxBytes);

    PackageExpectations m_expected;
    PackageTrust m_trust;
    const os::Registry& m_registry;  // not owned; outlives this object
    LogLineFn m_log;
    std::ostream& m_out;  // not owned; outlives this object
};
