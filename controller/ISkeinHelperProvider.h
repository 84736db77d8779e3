#pragma once

#include <cstdint>
#include <string>

#include "SkeinControllerExport.h"

// What the host client tells the collection controller about its user and environment, and where
// the controller reports back. Implemented by the host; the controller never owns it, and the host
// keeps it alive while it is set.
//
// Thread rules: SkeinHelperManager::Init calls every getter on the host's thread that calls Init.
// The helper's worker thread calls GetUserNo (to match an upload report with the current user), then
// HandleSetting; KillApp arrives on the worker too. So GetUserNo, HandleSetting and KillApp must be
// safe to call from the worker while the host's own threads run, and may be called during Init.
// Narrow strings are UTF-8.
class SKEIN_CONTROLLER_API ISkeinHelperProvider {
public:
    // Defined in the controller, so the interface's type information and vtable exist once, there.
    virtual ~ISkeinHelperProvider();

    // Called on the host's thread in Init and on the helper's worker for each upload report.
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
