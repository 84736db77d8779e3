#pragma once

#include <functional>
#include <string>

#include "HostSettings.h"
#include "ISkeinHelperProvider.h"

// The host stand-in's answers to log collection: every getter returns a value of the settings, and
// what log collection reports back (HandleSetting, KillApp) is printed as one line each through
// `print`, which must accept calls from the helper's worker thread.
class HostProvider : public ISkeinHelperProvider {
public:
    HostProvider(HostSettings settings, std::function<void(const std::string&)> print);

    std::string GetUserNo() override;
    std::string GetCookie() override;
    std::wstring GetLogDir() override;
    std::wstring GetSkeinRootDir() override;
    std::wstring GetConfigDir() override;
    std::string GetServiceAppPath() override;
    int32_t GetBrand() override;
    int32_t GetServerType() override;
    std::string GetUserAgent() override;
    std::string GetDeviceLanguage() override;
    int32_t GetAppLang() override;
    void HandleSetting(const std::string& setting) override;
    void KillApp() override;

private:
    const HostSettings m_settings;
    const std::function<void(const std::string&)> m_print;
};
