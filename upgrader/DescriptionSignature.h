#pragma once

#include <chrono>
#include <optional>
#include <string>

// The detached signature of an update description, as its publisher writes it beside the description
// (the description's address with ".sig" appended to its path):
//
//   {"sha256": "<hex SHA-256 of the exact description bytes>", "expires": "<UTC time, RFC 3339>",
//    "signature": "<base64 Ed25519 signature of Statement(sha256, expires)>"}
//
// The signature covers the digest of the whole description, so no part of one description can be
// combined with another's, and an expiry, so that a mirror cannot keep answering an old description
// for ever. Stateless; any thread.
class DescriptionSignature {
public:
    DescriptionSignature() = delete;

    // The signed text: "Hoistwell update description\nsha256: <hex>\nexpires: <time>\n".
    static std::string Statement(const std::string& sha256, const std::string& expires);

    // Why `signatureText` does not vouch for `description` at `now` under the Ed25519 public key
    // `publicKeyPem`: an empty text when it does. Every reason names what failed (malformed, wrongly
    // signed, another description's digest, expired).
    static std::string Check(const std::string& description, const std::string& signatureText,
                             const std::string& publicKeyPem, std::chrono::system_clock::time_point now);

    // The seconds since the epoch of an RFC 3339 time in UTC ("2026-12-13T22:00:00Z", fractions of a
    // second allowed, "+00:00" for "Z"); nullopt for any other text.
    static std::optional<std::chrono::sys_seconds> ParseUtcTime(const std::string& text);

    // True when `publicKeyPem` holds an Ed25519 public key.
    static bool IsEd25519PublicKey(const std::string& publicKeyPem);
};
