#pragma once

#include <cstdint>
#include <string>

// What the host client tells the collection controller about its user and environment, and where
// the controller reports back. Implemented by the host; the controller never owns it, and the host
// keeps it alive while it is set.
//
// Thread rules: the getters are called on the thread that calls SkeinHelperManager::Init.
// HandleSetting and KillApp arrive on the helper's worker thread, never on the host's calling thread.
// Narrow strings are UTF-8.
class ISkeinHelperProvider {
public:
    virtual ~ISkeinHelperProvider() = default;

    virtual std::string GetUserNo() = 0;
    virtual std::string GetCookie() = 0;
    virtual std::wstring GetLogDir() = 0;
    virtual std::wstring GetSkeinRootDir() = 0;
    virtual std::wstring GetConfigDir() = 0;
    virtual std::string GetServiceAppPath() = 0;
    virtual int32_t GetBrand() = 0;
    virtual int32_t GetServerType() = 0;
    virtual std::string GetUserAgent() = 0;
    virtual std::string GetDeviceLanguage() = 0;
    virtual int32_t GetAppLang() = 0;
    // Receives "setting: sendLog:" followed by the address of the uploaded log package.
    virtual void HandleSetting(const std::string& setting) = 0;
    // The collection tool asks the host client to quit.
    virtual void KillApp() = 0;
};
