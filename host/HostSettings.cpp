/*
 * Loads the host's JSON settings into a HostSettings value and writes its server addresses into
 * the shared configuration file. Load reads the file and fills the defaults that depend on where
 * the host runs. Each key that is present then overrides its default, and the "update" object is
 * handed to HostUpdateSettings::FromJson. Load then checks the required keys and normalises the
 * URLs. WriteServerAddresses works on a loaded value and merges into whatever configuration file
 * already exists.
 */
#include "HostSettings.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <sstream>

namespace {

// Returns nothing for a file that cannot be opened, does not parse, or whose top level is not an
// object; the parser's message is dropped.
std::optional<Json::Value> ReadJsonFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors) || !value.isObject()) return std::nullopt;
    return value;
}

bool TakeString(const Json::Value& root, const char* key, std::string& target, std::string& error) {
    const Json::Value& value = root[key];
    // An absent or null key keeps the default already in target and counts as success.
    if (value.isNull()) return true;
    if (!value.isString()) {
        error = std::string("\"") + key + "\" must be a string";
        return false;
    }
    target = value.asString();
    return true;
}

bool TakeInt(const Json::Value& root, const char* key, int32_t& target, std::string& error) {
    const Json::Value& value = root[key];
    if (value.isNull()) return true;
    // jsoncpp's isInt refuses text, and also numbers outside the 32-bit range such as 2147483648.
    if (!value.isInt()) {
        error = std::string("\"") + key + "\" must be an integer";
        return false;
    }
    target = value.asInt();
    return true;
}

std::string DropTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::optional<HostSettings> HostSettings::Load(const std::filesystem::path& file,
                                               const std::filesystem::path& hostDir,
                                               const std::filesystem::path& hostPath, std::string& error) {
    auto root = ReadJsonFile(file);
    if (!root) {
        error = "cannot read the settings file " + file.string();
        return std::nullopt;
    }
    HostSettings settings;
    // Defaults that depend on where the host runs are set first, so the keys read below can
    // override them.
    settings.skeinRootDir = (hostDir / "Skein").string();
    settings.serviceAppPath = hostPath.string();
    // The && chain stops at the first wrongly typed key, so error names only that key.
    const bool ok = TakeString(*root, "userNo", settings.userNo, error) &&
                    TakeString(*root, "cookie", settings.cookie, error) &&
                    TakeString(*root, "logDir", settings.logDir, error) &&
                    TakeString(*root, "skeinRootDir", settings.skeinRootDir, error) &&
                    TakeString(*root, "configDir", settings.configDir, error) &&
                    TakeString(*root, "serviceAppPath", settings.serviceAppPath, error) &&
                    TakeInt(*root, "brand", settings.brand, error) &&
                    TakeInt(*root, "serverType", settings.serverType, error) &&
                    TakeInt(*root, "appLang", settings.appLang, error) &&
                    TakeString(*root, "userAgent", settings.userAgent, error) &&
                    TakeString(*root, "deviceLanguage", settings.deviceLanguage, error) &&
                    TakeString(*root, "serverBaseUrl", settings.serverBaseUrl, error) &&
                    TakeString(*root, "storageBaseUrl", settings.storageBaseUrl, error);
    if (!ok) return std::nullopt;
    auto update = HostUpdateSettings::FromJson((*root)["update"], hostDir, error);
    if (!update) return std::nullopt;
    settings.update = std::move(*update);
    // Checked after parsing, so a key present as an empty string fails just as a missing one does.
    for (const auto& [value, key] :
         {std::pair{&settings.userNo, "userNo"}, std::pair{&settings.cookie, "cookie"},
          std::pair{&settings.logDir, "logDir"}}) {
        if (value->empty()) {
            error = std::string("\"") + key + "\" is required";
            return std::nullopt;
        }
    }
    settings.serverBaseUrl = DropTrailingSlashes(settings.serverBaseUrl);
    settings.storageBaseUrl = DropTrailingSlashes(settings.storageBaseUrl);
    if (settings.storageBaseUrl.empty() && !settings.serverBaseUrl.empty()) {
        settings.storageBaseUrl = settings.serverBaseUrl + "/storage";
    }
    return settings;
}

bool HostSettings::WriteServerAddresses(std::string& error) const {
    // Without an address or a folder there is nothing to write, and that is not an error.
    if (serverBaseUrl.empty() || configDir.empty()) return true;
    const std::filesystem::path dir = configDir;
    const auto file = dir / "SkeinConfiguration.json";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A missing, unreadable or non-object file starts from an empty object; only in that case are
    // earlier members lost.
    Json::Value root = ReadJsonFile(file).value_or(Json::Value(Json::objectValue));
    root["serverBaseUrl"] = serverBaseUrl;
    root["storageBaseUrl"] = storageBaseUrl;

    const auto temporary = dir / "SkeinConfiguration.json.host-tmp";
    {
        // The empty file is limited to its owner before any content goes in, so the written text
        // never sits in a file others can read.
        std::ofstream(temporary, std::ios::trunc).close();
        std::filesystem::permissions(temporary,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
        std::ofstream out(temporary, std::ios::trunc);
        Json::StreamWriterBuilder builder;
        out << Json::writeString(builder, root) << '\n';
        if (!out) {
            error = "cannot write " + temporary.string();
            return false;
        }
    }
    // std::filesystem::rename replaces an existing file, so readers see either the old file or the
    // new one whole. On failure the temporary is removed.
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
        error = "cannot replace " + file.string();
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}
