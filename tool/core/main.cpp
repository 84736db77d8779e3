// Skeinery: the log-collection tool. Started by the helper with "/Config=<configuration folder>"; the
// rest (user, cookie, log folder, command) arrives over the tool's pipe.

#include <QApplication>
#include <exception>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "HTTPConnection.h"
#include "LocaleStrings.h"
#include "ProcessUtil.h"
#include "SkeinConfiguration.h"
#include "SkeineryApp.h"
#include "StringConvert.h"
#include "os/DebugSink.h"
#include "os/NamedMutex.h"

namespace {

// ERROR_ALREADY_EXISTS: another tool runs for this user.
constexpr int kExitAlreadyRunning = 183;
// Self-update mode is not part of this build.
constexpr int kExitUpgradeUnsupported = 1;

int RunTool(int argc, char** argv) {
    HTTPClient::HTTPConnection::GlobalInit();

    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(StringToWString(argv[i]));
    }
    const CommandLine::Map options = CommandLine::Parse(args);
    const auto config = options.find(L"Config");
    if (config != options.end()) {
        SkeinConfiguration::SetLocalDirectory(config->second);
    }
    SkeinConfiguration::ReadConfiguration(config != options.end() ? config->second : std::wstring());

    // One tool per user. Checked before the tool announces itself to the helper, so a second start
    // leaves the first one and the helper undisturbed.
    const os::NamedMutex instance = os::NamedMutex::Create(SkeinConfiguration::GetAppName());
    if (instance.AlreadyExists()) {
        os::DebugOutput("[Skeinery] - another instance runs");
        return kExitAlreadyRunning;
    }
    const bool upgradeMode = options.count(L"Upgrade") != 0;
    if (upgradeMode) {
        os::DebugOutput("[Skeinery] - self-update mode is not supported by this build");
        return options.count(L"InstallDir") != 0 && options.count(L"LocalCS") != 0 ? kExitUpgradeUnsupported
                                                                                   : 0;
    }

    // The dialogs are plain widgets: without OpenGL the display connection comes up sooner (no GL
    // library to load, no GLX probing). A setting of the user's own stays.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    }
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    LocaleStrings::Instance().Init(ProcessUtil::GetExecutableDirectory());
    LocaleStrings::Instance().Load();

    SkeineryApp app;
    return app.Run(true);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return RunTool(argc, argv);
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[Skeinery] - ended by an error: ") + e.what());
    } catch (...) {
        os::DebugOutput("[Skeinery] - ended by an error");
    }
    return 1;
}
