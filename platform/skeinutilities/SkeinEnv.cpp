/*
 * Maps the chosen server environment to the base URLs for commands, feedback and storage. URLs set
 * in SkeinConfiguration take precedence over the built-in table. The environment is kept in the
 * global g_serverHost and copied under its mutex on every read, so a caller never sees one that is
 * only half written.
 */
#include "SkeinEnv.h"

#include <array>

#include "SkeinConfiguration.h"

namespace SkeinEnv {

namespace {

struct ServerBases {
    Skein::Server server;
    const char* api;
    const char* storage;
};

// One row per known server. A server with no row gives empty bases, which the URL getters then
// return as empty text.
constexpr std::array<ServerBases, 5> kBases{{
    {Skein::Server::Production, "https://skein.kestrel.net", "https://skein-storage.kestrel.net"},
    {Skein::Server::Staging, "https://skein-stg.kestrel.net", "https://skein-storage-stg.kestrel.net"},
    {Skein::Server::Beta, "https://skein-beta.kestrel.net", "https://skein-storage-beta.kestrel.net"},
    {Skein::Server::Development, "https://skein-dev.kestrel.net", "https://skein-storage-dev.kestrel.net"},
    {Skein::Server::Local, "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
}};

// Strips every trailing slash, so a base ending in "//" loses both and the appended API path never
// gets a doubled slash.
std::string WithoutTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

const ServerBases* FindBases(Skein::Server server) {
    for (const ServerBases& bases : kBases) {
        if (bases.server == server) {
            return &bases;
        }
    }
    return nullptr;
}

std::string ApiBase(Skein::Server server) {
    std::string override = WithoutTrailingSlashes(SkeinConfiguration::GetServerBaseUrl());
    if (!override.empty()) {
        return override;
    }
    const ServerBases* bases = FindBases(server);
    return bases != nullptr ? bases->api : std::string();
}

std::string StorageBase(Skein::Server server) {
    std::string override = WithoutTrailingSlashes(SkeinConfiguration::GetStorageBaseUrl());
    // The storage override falls back to the server override before the table is used, so setting
    // only serverBaseUrl sends storage requests to that same host.
    if (override.empty()) {
        override = WithoutTrailingSlashes(SkeinConfiguration::GetServerBaseUrl());
    }
    if (!override.empty()) {
        return override;
    }
    const ServerBases* bases = FindBases(server);
    return bases != nullptr ? bases->storage : std::string();
}

}  // namespace

ServerHost g_serverHost;

std::string ServerHost::GetCommandUrl() const {
    const std::string base = ApiBase(GetEnvironment().server);
    // An empty base gives empty text rather than a bare path.
    return base.empty() ? std::string() : base + "/skein/v1/command";
}

std::string ServerHost::GetStorageServer() const { return StorageBase(GetEnvironment().server); }

std::string ServerHost::GetFeedbackUrl() const {
    const std::string base = ApiBase(GetEnvironment().server);
    return base.empty() ? std::string() : base + "/skein/v1/feedback";
}

void ServerHost::SetEnvironment(const Environment& environment) {
    std::lock_guard lock(m_mutex);
    m_environment = environment;
}

Environment ServerHost::GetEnvironment() const {
    std::lock_guard lock(m_mutex);
    return m_environment;
}

// Always reports success; if the copy fails, the previous environment stays in place.
bool Init(const Environment& environment) {
    try {
        g_serverHost.SetEnvironment(environment);
    } catch (...) {
        // Copying the strings can only fail when memory runs out; the old environment stays.
    }
    return true;
}

}  // namespace SkeinEnv
