/*
 * Each exported call is wrapped around the single SkeinHelperImp instance so that no exception
 * leaves the library. A throw becomes a fixed fallback instead: false for Initialize and
 * ParseMessage, true for UnInitialize, an empty string for either id, and nothing for
 * SetUserDelegate. GetJsonValue builds the startup record's base object from a configuration alone
 * and never touches the instance.
 */
#include "SkeinHelper.h"

#include "SkeinHelperImp.h"
#include "SkeinParser.h"
#include "StringConvert.h"

namespace Skein {

namespace {

SkeinHelperImp* Imp() { return CSingleton<SkeinHelperImp>::Instance(); }

}  // namespace

bool Initialize(const SkeinInitialConfiguration& configuration) {
    try {
        return Imp()->Initialize(configuration);
    } catch (...) {
        return false;
    }
}

bool UnInitialize() {
    try {
        return Imp()->UnInitialize();
    } catch (...) {
        // Even a throw reports true, so callers never see UnInitialize fail.
        return true;
    }
}

bool ParseMessage(const std::wstring& message) {
    try {
        return Imp()->ParseMessage(message);
    } catch (...) {
        return false;
    }
}

std::wstring GetDeviceID() {
    try {
        return Imp()->GetDeviceID();
    } catch (...) {
        return {};
    }
}

std::wstring GetTicketID(const std::wstring& userNo) {
    try {
        return Imp()->GetTicketID(userNo);
    } catch (...) {
        return {};
    }
}

void SetUserDelegate(std::shared_ptr<UserDelegate> delegate) {
    try {
        Imp()->SetUserDelegate(std::move(delegate));
    } catch (...) {
    }
}

// The text is discarded; the result is always true.
bool Log(const std::wstring&) { return true; }

Json::Value GetJsonValue(const SkeinInitialConfiguration& configuration) {
    Json::Value record(Json::objectValue);
    // Once a member throws, the partly filled record is dropped. Callers get either every member
    // or an empty object.
    try {
        record["userNo"] = configuration.userNo;
        record["domainId"] = configuration.domainId;
        record["cookie"] = configuration.cookie;
        // Wide paths are narrowed to UTF-8 strings here. The other string fields are assigned as
        // they are.
        record["logDir"] = WStringToString(configuration.logDir);
        record["skeinRootDir"] = WStringToString(configuration.skeinRootDir);
        record["service"] = WStringToString(SkeinParser::ParseServiceToString(configuration.service));
        // serviceId is the brand's string form with the flag true, the same conversion
        // CreateSkeinConfig uses for the brand name.
        record["serviceId"] = WStringToString(SkeinParser::ParseBrandToString(configuration.brand, true));
        record["serviceAppPath"] = configuration.serviceAppPath;
        record["userAgent"] = configuration.userAgent;
        record["deviceLanguage"] = configuration.deviceLanguage;
        record["acceptLanguage"] = configuration.acceptLanguage;
        record["smartTranslate"] = configuration.smartTranslate;
        record["appLang"] = SkeinParser::ParseLangIDToString(configuration.appLang);
        record["serverType"] = WStringToString(SkeinParser::ParseServerToString(configuration.serverType));
        record["apiVersion"] = configuration.apiVersion;
        record["proxyType"] = configuration.proxyType;
        record["proxyHost"] = configuration.proxyHost;
        record["proxyPort"] = configuration.proxyPort;
        record["proxyUserName"] = configuration.proxyUserName;
        record["proxyPassword"] = configuration.proxyPassword;
    } catch (...) {
        return Json::Value(Json::objectValue);
    }
    return record;
}

}  // namespace Skein
