#pragma once

#include <kestrel/ISkeinHelperProvider.h>

#include <filesystem>
#include <string>

// What the example host tells the collection controller: a fixed user with its log and
// configuration folders below one work folder. The controller calls GetUserNo, HandleSetting and
// KillApp on the helper's worker thread; this provider keeps no state they could race on.
class ExampleProvider : public ISkeinHelperProvider {
public:
    explicit ExampleProvider(const std::filesystem::path& workFolder);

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
    const std::filesystem::path m_workFolder;
};
