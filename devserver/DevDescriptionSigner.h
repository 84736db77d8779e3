#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// Signs update descriptions as their publisher does: a detached signature file (JSON with the
// description's SHA-256, an expiry and a base64 Ed25519 signature of
// "Hoistwell update description\nsha256: <hex>\nexpires: <time>\n") served at the description's
// address with ".sig" appended. Holds the private key's PEM text; a value type, safe to copy and to use
// from any thread.
class DevDescriptionSigner {
public:
    // The key's file name in the server's data folder.
    static constexpr const char* kKeyFileName = "description-key.pem";

    // The signer with the Ed25519 private key in `keyFile` (PEM) whose signatures expire
    // `lifetimeSeconds` after they are made (a negative lifetime makes signatures already expired);
    // nothing when the file holds no such key.
    static std::optional<DevDescriptionSigner> FromKeyFile(const std::filesystem::path& keyFile,
                                                           long long lifetimeSeconds);
    DevDescriptionSigner(std::string privateKeyPem, long long lifetimeSeconds);

    // The signature file for `description`; empty when signing failed.
    std::string Sign(const std::string& description) const;
    // The same with an expiry and digest of the caller's choice, for forged or stale signatures.
    std::string Sign(const std::string& sha256, const std::string& expires) const;

    // "YYYY-MM-DDTHH:MM:SSZ".
    static std::string UtcText(std::chrono::system_clock::time_point time);
    static std::string Sha256Hex(const std::string& bytes);

private:
    std::string m_privateKeyPem;
    long long m_lifetimeSeconds;
};
