/*
 * Answers every host query from a public field set by the test, counting each query, and records
 * each HandleSetting call with the calling thread and each KillApp call. A test fills the fields,
 * hands the provider over, then reads Settings(), Kills() and Queries() to see what was asked and
 * delivered. The settings list is guarded by a mutex and both counters are atomic, so calls made
 * on other threads are recorded without races on them.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ISkeinHelperProvider.h"

namespace controllertest {

// The host's side for the tests: fixed answers, and a record of every call back.
class TestProvider : public ISkeinHelperProvider {
public:
    // One HandleSetting call: its text and the id of the thread that made it, so a test can check
    // on which thread a setting arrived.
    struct Setting {
        std::string text;
        std::thread::id thread;
    };

    std::string userNo = "123";
    std::string cookie = "KESTREL_LOC=host-cookie";
    std::wstring logDir = L"/tmp/kestrel-host-logs";
    std::wstring skeinRootDir;
    std::wstring configDir;
    std::string serviceAppPath = "/opt/kestrel/KESTREL";
    int32_t brand = 1;       // Nimbal
    int32_t serverType = 4;  // Local
    std::string userAgent = "KESTREL/9.1";
    std::string deviceLanguage = "ko-KR";
    int32_t appLang = 4;  // Japanese

    // Each getter passes its field through Count, so any query of any field raises Queries() by
    // one and returns a copy of the field.
    std::string GetUserNo() override { return Count(userNo); }
    std::string GetCookie() override { return Count(cookie); }
    std::wstring GetLogDir() override { return Count(logDir); }
    std::wstring GetSkeinRootDir() override { return Count(skeinRootDir); }
    std::wstring GetConfigDir() override { return Count(configDir); }
    std::string GetServiceAppPath() override { return Count(serviceAppPath); }
    int32_t GetBrand() override { return Count(brand); }
    int32_t GetServerType() override { return Count(serverType); }
    std::string GetUserAgent() override { return Count(userAgent); }
    std::string GetDeviceLanguage() override { return Count(deviceLanguage); }
    int32_t GetAppLang() override { return Count(appLang); }

    // Appended under m_mutex in arrival order; the lock lets calls from several threads add
    // entries while the test reads Settings().
    void HandleSetting(const std::string& setting) override {
        std::lock_guard lock(m_mutex);
        m_settings.push_back({setting, std::this_thread::get_id()});
    }
    void KillApp() override { ++m_kills; }

    // Copies the list under the lock, so the caller gets a stable snapshot while more settings may
    // still arrive.
    std::vector<Setting> Settings() const {
        std::lock_guard lock(m_mutex);
        return m_settings;
    }
    int Kills() const { return m_kills; }
    int Queries() const { return m_queries; }

private:
    // Raises the shared query counter atomically and returns the value by copy.
    template <typename T>
    T Count(const T& value) {
        ++m_queries;
        return value;
    }

    mutable std::mutex m_mutex;
    std::vector<Setting> m_settings;
    std::atomic<int> m_kills{0};
    std::atomic<int> m_queries{0};
};

}  // namespace controllertest
