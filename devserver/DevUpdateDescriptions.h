#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "DevDescriptionSigner.h"

// A fault switch of the update-description endpoint, for one source or for every source.
struct DevUpdateFault {
    int status = 0;           // answer with this status instead (0: as usual)
    int delayMs = 0;          // wait this long before answering
    bool badJson = false;     // answer the first half of the description, which does not parse
    bool wrongKinds = false;  // answer the description with every member of another JSON kind
};

// The update descriptions the reference server hands out, one per source name, and their fault
// switches. Every member function may be called from any thread.
class DevUpdateDescriptions {
public:
    void Set(const std::string& source, std::string description);
    void Clear(const std::string& source);

    // An empty `source` sets the switch of every source that has none of its own.
    void SetFault(const std::string& source, const DevUpdateFault& fault);
    void ClearFaults();
    DevUpdateFault FaultFor(const std::string& source) const;

    // The body to answer for `source` under `fault` (status and delay are the caller's); nothing when
    // no description is stored for it.
    std::optional<std::string> Answer(const std::string& source, const DevUpdateFault& fault) const;

    // Signatures: with a signer, "<source>.sig" answers the signature of the stored description (made
    // at the time of asking); a signature set for a source is answered as it stands instead (forgeries,
    // stale copies). Nothing when the source has neither.
    void SetSigner(std::optional<DevDescriptionSigner> signer);
    void SetSignature(const std::string& source, std::string signature);
    void ClearSignature(const std::string& source);
    std::optional<std::string> SignatureAnswer(const std::string& source) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_descriptions;
    std::map<std::string, DevUpdateFault> m_faults;
    std::optional<DevDescriptionSigner> m_signer;
    std::map<std::string, std::string> m_signatures;
};
