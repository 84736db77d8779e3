#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "CommandBase.h"
#include "SkeinExport.h"
#include "SkeinTypes.h"

// Texts of the Skein enums, command parsing and the payload of pipe frames. Stateless; safe from any
// thread; nothing throws.
//
// Enum texts (each inverse accepts exactly these texts, case-sensitive, and gives the "not set" value
// for anything else; LanguageID has no "not set" value and gives English):
//   Service:    Ferrow "Ferrow", Lumbra "Lumbra", NotSet ""
//   Brand:      long form (withDetail true)  Kestrel "Kestrel", Nimbal "Nimbal", Velmo "Velmo"
//               short form (withDetail false) Kestrel "KST", Nimbal "NMB", Velmo "VLM"; NotSet ""
//               ParseStringToBrand accepts both forms.
//   Server:     Production "production", Staging "staging", Beta "beta", Development "development",
//               Local "local", NotSet ""
//   LanguageID: English "en", Korean "ko", ChineseSimplified "zh-CN", ChineseTraditional "zh-TW",
//               Japanese "ja"; a value outside the enum gives "en"
class SKEIN_API SkeinParser {
public:
    SkeinParser() = delete;

    static std::wstring ParseServiceToString(Skein::Service service);
    static Skein::Service ParseStringToService(const std::wstring& text);
    static std::wstring ParseBrandToString(Skein::Brand brand, bool withDetail = true);
    static Skein::Brand ParseStringToBrand(const std::wstring& text);
    static std::wstring ParseServerToString(Skein::Server server);
    static Skein::Server ParseStringToServer(const std::wstring& text);
    static std::string ParseLangIDToString(Skein::LanguageID lang);
    static Skein::LanguageID ParseStringToLangID(const std::string& text);

    // The command that a JSON text describes (schema in CommandBase.h): StartCommand (10),
    // SendCommand (30), ResetCommand (40), ClearCommand (60), EndCommand (100), ReCollectCommand
    // (150), or a plain CommandBase for any other integer type. Empty when the text is not JSON, not
    // an object, or has no integer "type" (neither itself nor in its "data" envelope).
    static std::shared_ptr<CommandBase> ParseCommand(const std::string& json);

    // `data` is a whole pipe frame as IAgentReqEvent hands it over (16-byte header, then the
    // payload; the listener has checked that the payload length fits what it read). Gives the
    // payload text; empty for a null pointer.
    static std::string ParseNamedPipeDataToString(const void* data);
    // The payload parsed as JSON (comments allowed); JSON null when it is empty or not JSON.
    static Json::Value ParseNamedPipeDataToJson(const void* data);
};
