#pragma once

#include <Poco/Environment.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SkeinInitialConfiguration.h"
#include "UserDelegate.h"

// What the tests of the helper and of the controller, its loader, share: an isolated environment,
// the stand-in tool and what it recorded, and a complete configuration.
namespace testsupport {

namespace fs = std::filesystem;

// Points the runtime, configuration and home folders of this process (and its children) into
// `folder`, so pipes, locks and settings never meet another test's.
inline void IsolateEnvironment(const fs::path& folder) {
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(folder / "config");
    fs::create_directories(folder / "home");
    Poco::Environment::set("XDG_RUNTIME_DIR", (folder / "runtime").string());
    Poco::Environment::set("XDG_CONFIG_HOME", (folder / "config").string());
    Poco::Environment::set("HOME", (folder / "home").string());
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline void Touch(const fs::path& path) { WriteText(path, std::string()); }

// Copies the stand-in tool into `folder` under the tool's name.
inline fs::path InstallStandInTool(const fs::path& folder) {
    const char* source = std::getenv("KESTREL_STANDIN_TOOL");
    EXPECT_NE(source, nullptr) << "KESTREL_STANDIN_TOOL is not set";
    const fs::path target = folder / "Skeinery";
    fs::copy_file(source ? source : "", target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
    return target;
}

inline int CountLines(const fs::path& path) {
    std::ifstream in(path);
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++count;
    }
    return count;
}

// What the stand-in tool in `folder` has done so far.
inline int Launches(const fs::path& folder) { return CountLines(folder / "launches"); }
inline int Records(const fs::path& folder) {
    int count = 0;
    while (fs::exists(folder / ("record-" + std::to_string(count + 1)))) {
        ++count;
    }
    return count;
}
inline std::string Record(const fs::path& folder, int number) {
    return ReadText(folder / ("record-" + std::to_string(number)));
}

// A complete configuration whose folders lie in `root`.
inline Skein::SkeinInitialConfiguration MakeConfiguration(const fs::path& skeinRoot,
                                                          const fs::path& configDir,
                                                          const std::string& userNo = "123") {
    Skein::SkeinInitialConfiguration configuration;
    configuration.userNo = userNo;
    configuration.cookie = "KESTREL_LOC=test-cookie";
    configuration.logDir = L"/tmp/kestrel-logs";
    configuration.skeinRootDir = skeinRoot.wstring();
    configuration.localDirectory = configDir.wstring();
    configuration.service = Skein::Service::Ferrow;
    configuration.brand = Skein::Brand::Kestrel;
    configuration.serviceAppPath = "/opt/kestrel/KESTREL";
    configuration.serverType = Skein::Server::Local;
    configuration.userAgent = "KestrelTest/1.0";
    configuration.deviceLanguage = "en-US";
    configuration.acceptLanguage = "en";
    configuration.smartTranslate = "ko";
    configuration.apiVersion = "7";
    configuration.appLang = Skein::LanguageID::Korean;
    return configuration;
}

// Records the helper's callbacks with the thread they came on.
class RecordingDelegate : public Skein::UserDelegate {
public:
    struct Upload {
        std::wstring userId;
        std::wstring logUrl;
        std::thread::id thread;
    };

    void InformUserLogUploadCompleted(const std::wstring& userId, const std::wstring& logUrl) override {
        std::lock_guard lock(m_mutex);
        m_uploads.push_back({userId, logUrl, std::this_thread::get_id()});
    }
    void KillApp() override {
        std::lock_guard lock(m_mutex);
        ++m_kills;
    }

    std::vector<Upload> Uploads() const {
        std::lock_guard lock(m_mutex);
        return m_uploads;
    }
    int Kills() const {
        std::lock_guard lock(m_mutex);
        return m_kills;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Upload> m_uploads;
    int m_kills = 0;
};

}  // namespace testsupport
