/*
 * Supplies fixed host answers for the example: a user number, cookie, user agent and language. Log
 * and config folders sit under the work folder, while the Skein root and service app path sit
 * beside the running module. Brand, server type and language enum values are passed as int32_t.
 * Setting and quit requests are only printed to stdout.
 */
#include "ExampleProvider.h"

#include <kestrel/GetModuleDirectory.h>
#include <kestrel/SkeinTypes.h>

#include <cstdio>

ExampleProvider::ExampleProvider(const std::filesystem::path& workFolder) : m_workFolder(workFolder) {}

std::string ExampleProvider::GetUserNo() { return "1001"; }

std::string ExampleProvider::GetCookie() { return "session=example"; }

std::wstring ExampleProvider::GetLogDir() { return (m_workFolder / "logs").wstring(); }

// The wide module folder is joined by appending text with a forward slash, not by path
// composition.
std::wstring ExampleProvider::GetSkeinRootDir() { return GetModuleDirectory() + L"/Skein"; }

std::wstring ExampleProvider::GetConfigDir() { return (m_workFolder / "config").wstring(); }

std::string ExampleProvider::GetServiceAppPath() {
    return (std::filesystem::path(GetModuleDirectory()) / "kestrel-example-host").string();
}

// The enum is cast so the caller receives a plain int32_t.
int32_t ExampleProvider::GetBrand() { return static_cast<int32_t>(Skein::Brand::Kestrel); }

int32_t ExampleProvider::GetServerType() { return static_cast<int32_t>(Skein::Server::Production); }

std::string ExampleProvider::GetUserAgent() { return "KestrelExampleHost/1.0"; }

std::string ExampleProvider::GetDeviceLanguage() { return "en-US"; }

int32_t ExampleProvider::GetAppLang() { return static_cast<int32_t>(Skein::LanguageID::English); }

void ExampleProvider::HandleSetting(const std::string& setting) {
    std::printf("host: %s\n", setting.c_str());
}

void ExampleProvider::KillApp() { std::printf("host: the collection tool asks the host to quit\n"); }
