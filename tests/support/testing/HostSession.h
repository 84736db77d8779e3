#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

#include "os/Process.h"
#include "testing/ChildProgram.h"
#include "testing/XvfbDisplay.h"

// What every test that drives the installed programs through the host stand-in sets up alike.
namespace testsupport {

// A desktop of the test's own below `root`: runtime, configuration and home folders, so that pipes,
// locks and per-user files of every process stay in them (this process uses them too, to look at the
// same locks), the private display started, and `folders` made besides. Empty when the display does
// not start.
inline std::optional<ChildProgram::Overrides> PrivateDesktop(const std::filesystem::path& root,
                                                             XvfbDisplay& display,
                                                             std::initializer_list<const char*> folders) {
    namespace fs = std::filesystem;
    for (const char* dir : {"runtime", "config-home", "home"}) fs::create_directories(root / dir);
    for (const char* dir : folders) fs::create_directories(root / dir);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ChildProgram::Overrides environment = {{"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                           {"XDG_CONFIG_HOME", (root / "config-home").string()},
                                           {"HOME", (root / "home").string()}};
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    if (!display.Ready()) return std::nullopt;
    environment["DISPLAY"] = display.Name();
    environment["QT_QPA_PLATFORM"] = "xcb";
    environment["KESTREL_DEBUG"] = "1";
    // A private display has no session bus. Without an address, the bus library would try to start
    // one by forking the tool, and a fork of a multi-threaded sanitized program can hang in the
    // child; an address that leads nowhere makes the bus simply absent.
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "no-session-bus").string();
    return environment;
}

// Writes the host stand-in's settings for one user to `root`/host-settings.json and names that file.
inline std::filesystem::path WriteHostSettings(const std::filesystem::path& root, const std::string& userNo,
                                               const std::string& cookie, const std::filesystem::path& logDir,
                                               const std::filesystem::path& configDir,
                                               const std::string& serverBaseUrl) {
    Json::Value settings;
    settings["userNo"] = userNo;
    settings["cookie"] = cookie;
    settings["logDir"] = logDir.string();
    settings["configDir"] = configDir.string();
    settings["serverType"] = 4;
    settings["serverBaseUrl"] = serverBaseUrl;
    const auto file = root / "host-settings.json";
    std::ofstream(file) << settings.toStyledString();
    return file;
}

// A program still up after its host is gone is a fault of the test's subject: it fails the test and
// is stopped here, so that nothing outlives the test.
inline void ExpectNoneLeft(const std::filesystem::path& program) {
    for (int pid : os::Process::FindByPath(program.string())) {
        os::Process process = os::Process::Open(pid);
        if (process.IsValid() && !process.Wait(10000)) {
            ADD_FAILURE() << program.filename().string() << " outlived its test";
            process.Terminate();
            process.Wait(5000);
        }
    }
}

// How many times a tool has built its dialogs so far, read from the host's output (the host passes on
// the tool's debugger lines): once at its start and once more when it has taken a startup record.
inline int DialogBuilds(const std::string& hostOutput) {
    const std::string line = "[CUIManager] - Init Progress bar dialog";
    int count = 0;
    for (auto at = hostOutput.find(line); at != std::string::npos; at = hostOutput.find(line, at + 1))
        ++count;
    return count;
}

}  // namespace testsupport
