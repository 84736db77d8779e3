/*
 * Converts between the Skein enums and their text names through small lookup tables, and turns
 * JSON command text into command objects. A named-pipe frame is read as a 16-byte header whose
 * last four bytes give the little-endian length of the JSON text that follows. That text can be
 * parsed into a JSON value or into a command. Failures give a null pointer, an empty string or a
 * null JSON value instead of an exception.
 */
#include "SkeinParser.h"

#include <json/reader.h>

#include <array>
#include <cstring>
#include <sstream>
#include <utility>

#include "ClearCommand.h"
#include "EndCommand.h"
#include "ReCollectCommand.h"
#include "ResetCommand.h"
#include "SendCommand.h"
#include "StartCommand.h"
#include "os/DebugSink.h"

namespace {

// Linear search; a value with no entry gives empty text, so callers must treat empty as unknown.
template <typename Enum, typename Text, size_t N>
Text ToText(const std::array<std::pair<Enum, Text>, N>& table, Enum value) {
    for (const auto& [entry, text] : table) {
        if (entry == value) {
            return text;
        }
    }
    return Text();
}

// Matching is exact and case-sensitive. Empty text and unknown names both give the fallback, so
// "Production" gives Server::NotSet because the table holds "production".
template <typename Enum, typename Text, size_t N>
Enum FromText(const std::array<std::pair<Enum, Text>, N>& table, const Text& text, Enum fallback) {
    if (text.empty()) {
        return fallback;
    }
    for (const auto& [entry, name] : table) {
        if (name == text) {
            return entry;
        }
    }
    return fallback;
}

using Skein::Brand;
using Skein::LanguageID;
using Skein::Server;
using Skein::Service;

const std::array<std::pair<Service, std::wstring>, 2> kServices{{
    {Service::Ferrow, L"Ferrow"},
    {Service::Lumbra, L"Lumbra"},
}};

// Full names and short codes for the same brands; ParseStringToBrand accepts either form.
const std::array<std::pair<Brand, std::wstring>, 3> kBrandsLong{{
    {Brand::Kestrel, L"Kestrel"},
    {Brand::Nimbal, L"Nimbal"},
    {Brand::Velmo, L"Velmo"},
}};

const std::array<std::pair<Brand, std::wstring>, 3> kBrandsShort{{
    {Brand::Kestrel, L"KST"},
    {Brand::Nimbal, L"NMB"},
    {Brand::Velmo, L"VLM"},
}};

const std::array<std::pair<Server, std::wstring>, 5> kServers{{
    {Server::Production, L"production"},
    {Server::Staging, L"staging"},
    {Server::Beta, L"beta"},
    {Server::Development, L"development"},
    {Server::Local, L"local"},
}};

const std::array<std::pair<LanguageID, std::string>, 5> kLanguages{{
    {LanguageID::English, "en"},
    {LanguageID::Korean, "ko"},
    {LanguageID::ChineseSimplified, "zh-CN"},
    {LanguageID::ChineseTraditional, "zh-TW"},
    {LanguageID::Japanese, "ja"},
}};

// The bytes that come before the JSON text in each pipe frame; the text length is read from bytes
// 12 to 15.
constexpr size_t kFrameHeaderSize = 16;

bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::string errors;
    std::istringstream stream(text);
    return Json::parseFromStream(builder, stream, &out, &errors);
}

// The command object itself, or the one inside a poll envelope.
const Json::Value* FindCommandObject(const Json::Value& root) {
    if (!root.isObject()) {
        return nullptr;
    }
    if (root["type"].isIntegral()) {
        return &root;
    }
    const Json::Value& data = root["data"];
    if (data.isObject() && data["type"].isIntegral()) {
        return &data;
    }
    return nullptr;
}

// An unknown number still gives a CommandBase that carries the number, so new command types
// produce an object rather than null.
std::shared_ptr<CommandBase> MakeCommand(int32_t type) {
    switch (type) {
        case kStartCommand:
            return std::make_shared<StartCommand>();
        case kSendCommand:
            return std::make_shared<SendCommand>();
        case kResetCommand:
            return std::make_shared<ResetCommand>();
        case kClearCommand:
            return std::make_shared<ClearCommand>();
        case kEndCommand:
            return std::make_shared<EndCommand>();
        case kReCollectCommand:
            return std::make_shared<ReCollectCommand>();
        default:
            return std::make_shared<CommandBase>(type);
    }
}

}  // namespace

std::wstring SkeinParser::ParseServiceToString(Service service) { return ToText(kServices, service); }

Service SkeinParser::ParseStringToService(const std::wstring& text) {
    return FromText(kServices, text, Service::NotSet);
}

std::wstring SkeinParser::ParseBrandToString(Brand brand, bool withDetail) {
    // withDetail selects the full-name table; otherwise the three-letter code is returned.
    return ToText(withDetail ? kBrandsLong : kBrandsShort, brand);
}

Brand SkeinParser::ParseStringToBrand(const std::wstring& text) {
    // Full names are tried first and then the short codes, so text in either form is recognised.
    const Brand brand = FromText(kBrandsLong, text, Brand::NotSet);
    return brand != Brand::NotSet ? brand : FromText(kBrandsShort, text, Brand::NotSet);
}

std::wstring SkeinParser::ParseServerToString(Server server) { return ToText(kServers, server); }

Server SkeinParser::ParseStringToServer(const std::wstring& text) {
    return FromText(kServers, text, Server::NotSet);
}

std::string SkeinParser::ParseLangIDToString(LanguageID lang) {
    const std::string text = ToText(kLanguages, lang);
    // An unknown language becomes "en", matching ParseStringToLangID, which maps empty or unknown
    // text to English.
    return text.empty() ? "en" : text;
}

LanguageID SkeinParser::ParseStringToLangID(const std::string& text) {
    return FromText(kLanguages, text, LanguageID::English);
}

std::shared_ptr<CommandBase> SkeinParser::ParseCommand(const std::string& json) {
    try {
        Json::Value root;
        if (!ParseJson(json, root)) {
            return nullptr;
        }
        const Json::Value* object = FindCommandObject(root);
        if (object == nullptr) {
            return nullptr;
        }
        const Json::Value& type = (*object)["type"];
        // isIntegral in FindCommandObject also lets through large and unsigned numbers; only
        // values that fit in an int are made into commands.
        if (!type.isInt()) {
            return nullptr;
        }
        std::shared_ptr<CommandBase> command = MakeCommand(type.asInt());
        // FillFromJson receives the command object, not the envelope, so a command taken from a
        // poll reads the same as a bare one.
        command->FillFromJson(*object);
        return command;
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[SkeinParser] command not parsed: ") + e.what());
    } catch (...) {
    }
    return nullptr;
}

std::string SkeinParser::ParseNamedPipeDataToString(const void* data) {
    if (data == nullptr) {
        return {};
    }
    try {
        const auto* bytes = static_cast<const unsigned char*>(data);
        // Bytes 12 to 15, least significant first: 05 00 00 00 gives a length of 5, and exactly
        // that many bytes after the header are copied, embedded zero bytes included.
        const uint32_t length = static_cast<uint32_t>(bytes[12]) | (static_cast<uint32_t>(bytes[13]) << 8) |
                                (static_cast<uint32_t>(bytes[14]) << 16) |
                                (static_cast<uint32_t>(bytes[15]) << 24);
        return std::string(reinterpret_cast<const char*>(bytes + kFrameHeaderSize), length);
    } catch (...) {
        return {};
    }
}

Json::Value SkeinParser::ParseNamedPipeDataToJson(const void* data) {
    try {
        const std::string text = ParseNamedPipeDataToString(data);
        Json::Value value;
        // Empty text skips parsing, so a frame of length zero gives a null value.
        if (text.empty() || !ParseJson(text, value)) {
            return Json::Value();
        }
        return value;
    } catch (...) {
        return Json::Value();
    }
}
