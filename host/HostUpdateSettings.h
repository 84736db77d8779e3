#pragma once

#include <json/value.h>

#include <filesystem>
#include <optional>
#include <string>

// What the host stand-in hands the upgrader, read from the "update" object of its settings file:
//   "update": {
//     "parameters": { "brand": "demo", "version": "3.1.0", "downloadinfourl": "http://...", ... },
//     "rawParameters": "text",              written as the parameter file instead of "parameters"
//     "upgraderPath": "/path/to/Hoistwell"  default: Hoistwell beside KESTREL
//   }
// "parameters" is written to the parameter file as it stands, wrong kinds included, so the upgrader's
// handling of any file can be shown. A plain value; checked once by Load.
struct HostUpdateSettings {
    Json::Value parameters{Json::objectValue};
    std::optional<std::string> rawParameters;
    std::filesystem::path upgraderPath;

    // Reads the "update" object of `file`; a missing object gives empty parameters.
    static std::optional<HostUpdateSettings> Load(const std::filesystem::path& file,
                                                  const std::filesystem::path& hostDir, std::string& error);
    // Takes the "update" object of a parsed settings file.
    static std::optional<HostUpdateSettings> FromJson(const Json::Value& update,
                                                      const std::filesystem::path& hostDir,
                                                      std::string& error);

    // The text of the parameter file.
    std::string ParameterFileText() const;
    // The brand the upgrader will take from that file: its "brand" text, else "unknown".
    std::string Brand() const;
    // The installed version written to the registry: the "version" text, if any.
    std::optional<std::string> Version() const;
};
