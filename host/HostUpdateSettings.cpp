/*
 * Reads the "update" object of the host settings into a HostUpdateSettings value and answers what
 * the upgrader will see. Load or FromJson builds the value with type checks only.
 * ParameterFileText produces the file text. Brand and Version look into the same content through
 * EffectiveParameters, so rawParameters, when set, takes precedence over parameters everywhere.
 */
#include "HostUpdateSettings.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <memory>

#include "json_text/JsonText.h"

namespace {

// The parameters as the upgrader will see them: the parsed file when it is a JSON object.
std::optional<Json::Value> EffectiveParameters(const HostUpdateSettings& settings) {
    // Without raw text the stored object is used as it is. Raw text that does not parse to an
    // object yields nothing, so Brand gives "unknown" and Version gives nothing.
    if (!settings.rawParameters) return settings.parameters;
    auto parsed = ParseJson(*settings.rawParameters);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<HostUpdateSettings> HostUpdateSettings::Load(const std::filesystem::path& file,
                                                           const std::filesystem::path& hostDir,
                                                           std::string& error) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened, does not parse or is not an object gives the same error.
    auto root = in ? ParseJson(std::string(std::istreambuf_iterator<char>(in), {})) : std::nullopt;
    if (!root || !root->isObject()) {
        error = "cannot read the settings file " + file.string();
        return std::nullopt;
    }
    return FromJson((*root)["update"], hostDir, error);
}

std::optional<HostUpdateSettings> HostUpdateSettings::FromJson(const Json::Value& update,
                                                               const std::filesystem::path& hostDir,
                                                               std::string& error) {
    HostUpdateSettings settings;
    // Set before the null check, so a settings file without "update" still gets the default
    // upgrader path.
    settings.upgraderPath = hostDir / "Hoistwell";
    if (update.isNull()) return settings;
    if (!update.isObject()) {
        error = "\"update\" must be an object";
        return std::nullopt;
    }
    const Json::Value& parameters = update["parameters"];
    const Json::Value& raw = update["rawParameters"];
    const Json::Value& path = update["upgraderPath"];
    // Each key may be absent, but one present key of the wrong kind fails the whole object with a
    // single message.
    if ((!parameters.isNull() && !parameters.isObject()) || (!raw.isNull() && !raw.isString()) ||
        (!path.isNull() && !path.isString())) {
        error = "\"update\" holds \"parameters\" (object), \"rawParameters\" and \"upgraderPath\" (text)";
        return std::nullopt;
    }
    if (parameters.isObject()) settings.parameters = parameters;
    if (raw.isString()) settings.rawParameters = raw.asString();
    if (path.isString()) settings.upgraderPath = path.asString();
    return settings;
}

std::string HostUpdateSettings::ParameterFileText() const {
    if (rawParameters) return *rawParameters;
    Json::StreamWriterBuilder builder;
    // The object as jsoncpp serialises it with default builder settings; unset parameters give an
    // empty object.
    return Json::writeString(builder, parameters);
}

std::string HostUpdateSettings::Brand() const {
    const auto effective = EffectiveParameters(*this);
    // A "brand" that is not text, such as a number, also gives "unknown".
    if (effective && (*effective)["brand"].isString()) return (*effective)["brand"].asString();
    return "unknown";
}

std::optional<std::string> HostUpdateSettings::Version() const {
    const auto effective = EffectiveParameters(*this);
    if (effective && (*effective)["version"].isString()) return (*effective)["version"].asString();
    return std::nullopt;
}
