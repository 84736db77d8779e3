/*
 * Answers the helper's queries straight from the stored settings and turns its two notifications
 * into printed lines.
 */
#include "HostProvider.h"

#include "os/Utf8.h"

HostProvider::HostProvider(HostSettings settings, std::function<void(const std::string&)> print)
    : m_settings(std::move(settings)), m_print(std::move(print)) {}

std::string HostProvider::GetUserNo() { return m_settings.userNo; }
std::string HostProvider::GetCookie() { return m_settings.cookie; }
// The three folder getters convert the UTF-8 settings text to wide strings; the other getters
// return copies of the stored values.
std::wstring HostProvider::GetLogDir() { return os::FromUtf8(m_settings.logDir); }
std::wstring HostProvider::GetSkeinRootDir() { return os::FromUtf8(m_settings.skeinRootDir); }
std::wstring HostProvider::GetConfigDir() { return os::FromUtf8(m_settings.configDir); }
std::string HostProvider::GetServiceAppPath() { return m_settings.serviceAppPath; }
int32_t HostProvider::GetBrand() { return m_settings.brand; }
int32_t HostProvider::GetServerType() { return m_settings.serverType; }
std::string HostProvider::GetUserAgent() { return m_settings.userAgent; }
std::string HostProvider::GetDeviceLanguage() { return m_settings.deviceLanguage; }
int32_t HostProvider::GetAppLang() { return m_settings.appLang; }

// Formats the line and hands it to m_print without taking any lock, so keeping lines from the
// worker thread apart is left to that function.
void HostProvider::HandleSetting(const std::string& setting) { m_print("HandleSetting " + setting); }

void HostProvider::KillApp() { m_print("KillApp"); }
