#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DescriptionVerifier.h"

class HttpClient;
class UpgraderSettings;

enum class UpdatePolicy : int32_t { Other = 0, DoNotUpdate = 1, Recommend = 2, Force = 3 };

// A download source: where a description and the package it describes are fetched.
struct BackupUrlInfo {
    int32_t seq = 0;  // priority; higher comes first
    std::string metaUrl;
    std::string appUrl;
};

struct UpdateFragment {
    int32_t index = 0;
    std::string hash;    // MD5 of the fragment's bytes, hexadecimal
    std::string sha256;  // SHA-256 of the fragment's bytes, hexadecimal; empty when not described
    int32_t size = 0;    // bytes per fragment
    bool done = false;
};

struct UpdateFilter {
    std::string from;
    std::string to;
    UpdatePolicy type = UpdatePolicy::Other;
};

// The remote update description and the ordered list of download sources it is fetched from. Load
// fetches and parses the description of the current source synchronously on the calling thread; it
// never moves the source index (the download's fail-over does). Used by one thread at a time (the flow
// is sequential), so it has no lock of its own.
class RemoteUpdateInfo {
public:
    static constexpr int kLoaded = 0;
    static constexpr int kClientNotInitialized = -1;
    static constexpr int kFailed = 2001;
    // A description is a few KiB; a longer body is refused as it arrives.
    static constexpr int64_t kMaxDescriptionBytes = int64_t{1} << 20;

    // Neither is owned; both outlive this object.
    RemoteUpdateInfo(HttpClient* client, const UpgraderSettings& settings);

    // 0 loaded, -1 the HTTP client is not initialised (apply the client settings and load again),
    // 2001 no source left, fetch failed, body too long, version gate refused, signature or version
    // refused by the verifier, or the description did not parse.
    int Load();
    // The checks an installed description key asks for; none by default.
    void SetVerifier(DescriptionVerifier verifier) { m_verifier = std::move(verifier); }
    const DescriptionVerifier& Verifier() const { return m_verifier; }
    // Builds the source list once: the primary source (seq 1000) when both primary addresses are set,
    // then the backup list in descending seq, earlier first among equals.
    void BuildSources();
    // Parses a description body; answers 0 or 2001 as Load does after a successful fetch.
    int Parse(const std::string& body);
    UpdatePolicy DecidePolicy(const std::string& localVersion) const;
    // Marks the current fragment done and makes the first fragment not done the current one.
    std::shared_ptr<UpdateFragment> AdvanceFragment();

    const std::string& Version() const { return m_version; }
    const std::string& MinVersion() const { return m_minversion; }
    const std::string& Link() const { return m_link; }
    const std::string& Hash() const { return m_hash; }
    // SHA-256 of the whole package ("sha256"); empty when the description has none.
    const std::string& Sha256() const { return m_sha256; }
    const std::string& Verification() const { return m_verification; }
    const std::list<std::pair<std::string, std::string>>& ReleaseNotes() const { return m_releaseNotes; }
    const std::vector<UpdateFilter>& Filters() const { return m_filters; }
    const std::vector<std::shared_ptr<UpdateFragment>>& Fragments() const { return m_fragments; }
    std::shared_ptr<UpdateFragment> CurrentFragment() const { return m_currentFragment; }
    int32_t TotalSize() const { return m_totalSize; }
    bool IsParsed() const { return m_parsed; }
    const std::vector<std::shared_ptr<BackupUrlInfo>>& Sources() const { return m_sources; }
    bool SourcesBuilt() const { return m_sourcesBuilt; }
    int32_t SourceIndex() const { return m_sourceIndex; }
    void SetSourceIndex(int32_t index) { m_sourceIndex = index; }
    // The source at the index in use; empty when the index is past the end.
    std::shared_ptr<BackupUrlInfo> CurrentSource() const;

private:
    void AddSource(std::shared_ptr<BackupUrlInfo> source);
    // The signature and version checks of an installed description key; logs the refusal.
    int Verify(const std::string& url, const std::string& body);

    std::string m_version;
    std::string m_minversion;
    std::string m_link;
    std::string m_hash;
    std::string m_sha256;
    std::string m_verification;
    std::list<std::pair<std::string, std::string>> m_releaseNotes;
    std::vector<UpdateFilter> m_filters;
    std::vector<std::shared_ptr<UpdateFragment>> m_fragments;
    std::shared_ptr<UpdateFragment> m_currentFragment;
    int32_t m_totalSize = 0;
    bool m_parsed = false;
    std::vector<std::shared_ptr<BackupUrlInfo>> m_sources;
    bool m_sourcesBuilt = false;
    int32_t m_sourceIndex = 0;
    DescriptionVerifier m_verifier;
    HttpClient* m_client;                // not owned; the manager's client outlives this object
    const UpgraderSettings& m_settings;  // not owned; outlives this object
};
