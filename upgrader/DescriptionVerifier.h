#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Holds update descriptions to the description key an installation has installed ("descriptionKey" in
// HoistwellTrust.json): each must come with a valid, unexpired detached signature (DescriptionSignature)
// and may not offer a lower version than the highest one already accepted, which is kept in the
// upgrader's private work folder. Without a key nothing is checked.
//
// Value type; the methods that read or write the kept version may run on any one thread at a time (the
// description is loaded by one thread at a time).
class DescriptionVerifier {
public:
    // The name of the file in the work folder that keeps the highest accepted version.
    static constexpr const char* kVersionFileName = "description-version";
    // A signature file is a few hundred bytes; nothing larger is read.
    static constexpr int64_t kMaxSignatureBytes = 16 * 1024;

    // No key: every description passes unchecked.
    DescriptionVerifier() = default;
    // `keyPem` the installed key's PEM text; `keyRefusal` why the named key cannot be used (every
    // description is then refused); `workFolder` where the accepted version is kept.
    DescriptionVerifier(std::string keyPem, std::string keyRefusal, std::string workFolder);

    bool IsRequired() const { return m_required; }

    // The signature's address: `url` with ".sig" appended to its path; the query and fragment kept.
    static std::string SignatureUrl(const std::string& url);

    // Why the description (`body`, fetched from `url`) is refused, or an empty text when it is accepted.
    // `fetch` fetches a signature address: its body, or nullopt when that failed (the reason is
    // logged by the fetcher).
    using FetchFn = std::function<std::optional<std::string>(const std::string& url)>;
    std::string CheckSignature(const std::string& url, const std::string& body, const FetchFn& fetch) const;
    // Why a signed description offering `version` is refused as a rollback; empty when it is not lower
    // than the highest accepted one.
    std::string CheckVersion(const std::string& version) const;
    // Keeps `version` as the highest accepted when it is higher than the one kept; false when it could
    // not be written (logged).
    bool RecordVersion(const std::string& version) const;

    // The clock signatures expire against; tests set one.
    void SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
        m_clock = std::move(clock);
    }

private:
    std::string VersionFile() const { return m_workFolder + "/" + kVersionFileName; }
    // The kept version ("" when none is kept yet), or nullopt when a kept record cannot be trusted.
    std::optional<std::string> KeptVersion(std::string& why) const;

    bool m_required = false;
    std::string m_keyPem;
    std::string m_keyRefusal;
    std::string m_workFolder;
    std::function<std::chrono::system_clock::time_point()> m_clock = [] {
        return std::chrono::system_clock::now();
    };
};
