/*
 * Turns the parameter file named on the command line into UpgradeParameters: the file is read
 * whole, deleted, then parsed as a JSON object whose keys of the expected type overwrite the
 * defaults one by one. Strings arrive as UTF-8 and are widened; a read, parse or type failure
 * never throws, it only leaves defaults.
 */
#include "UpgradeParameters.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "json_text/JsonText.h"
#include "os/DebugSink.h"
#include "os/Utf8.h"

namespace {

constexpr size_t kReadBlock = 4096;

// The whole file, read block by block; nothing when it is not a regular file or cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::error_code ec;
    // The error_code overload keeps a missing or inaccessible path from throwing; it simply counts
    // as not a regular file.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char block[kReadBlock];
    // The final short read fails but leaves gcount above zero, so its tail is still appended: a
    // 5000-byte file gives 4096 then 904 bytes.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<size_t>(in.gcount()));
    }
    return text;
}

void TakeString(const Json::Value& root, const char* key, std::wstring& target) {
    const Json::Value& value = root[key];
    if (value.isString()) target = os::FromUtf8(value.asString());
}

}  // namespace

UpgradeParameters UpgradeParameters::FromCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    const std::string& path = args.front();
    os::DebugOutput("params : " + path);
    const auto text = ReadWholeFile(path);
    if (!text) return {};
    std::error_code ec;
    // Removed before parsing, so a file that does not parse is gone too; a failed removal is
    // ignored.
    std::filesystem::remove(path, ec);
    return FromText(*text);
}

UpgradeParameters UpgradeParameters::FromText(const std::string& text) {
    UpgradeParameters parameters;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
            return parameters;
        }
    } catch (const std::exception& e) {
        // jsoncpp throws on nesting deeper than its limit: a file that does not parse.
        os::DebugOutput(std::string("params : ") + e.what());
        return parameters;
    }
    if (const Json::Value& value = root["isUpdater"]; value.isBool()) parameters.isUpdater = value.asBool();
    TakeString(root, "brand", parameters.brand);
    // Only an integer value replaces lang; a string such as "3" keeps the default 0.
    if (const Json::Value& value = root["lang"]; value.isInt()) parameters.lang = value.asInt();
    TakeString(root, "path", parameters.path);
    TakeString(root, "proxyserver", parameters.proxyServer);
    TakeString(root, "proxyid", parameters.proxyId);
    TakeString(root, "proxypass", parameters.proxyPass);
    TakeString(root, "downloadinfourl", parameters.downloadInfoUrl);
    // An empty array, or any value that is not an array, leaves the backup list empty.
    if (const Json::Value& value = root["downloadinfobackupurl"]; value.isArray() && !value.empty()) {
        parameters.downloadInfoBackupUrl = os::FromUtf8(CompactJson(value));
    }
    TakeString(root, "downloadUrl", parameters.downloadUrl);
    TakeString(root, "version", parameters.version);
    return parameters;
}
