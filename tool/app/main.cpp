// Skeinery: the log-collection tool. Started by the helper with "/Config=<configuration folder>"; the
// rest (user, cookie, log folder, command) arrives over the tool's pipe. Started with "/Upgrade",
// "/InstallDir=<installation folder>", "/LocalCS=<state file name>" (and optionally
// "/ExePath=<tool that must end first>"), it updates its own files from the package that the stored
// command names.

#include <QApplication>
#include <exception>
#include <string>
#include <utility>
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

std::wstring Value(const CommandLine::Map& options, const wchar_t* key) {
    const auto found = options.find(key);
    return found != options.end() ? found->second : std::wstring();
}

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

    const bool upgradeMode = options.count(L"Upgrade") != 0;
    if (upgradeMode && options.count(L"ExePath") != 0) {
        // The tool that started this one ends before its files are replaced.
        ProcessUtil::IsProcessRunning(ProcessUtil::GetCurrentModuleFileName(), Value(options, L"ExePath"),
                                      ProcessUtil::kInfinite);
    }

    // One tool per user. Checked before the tool announces itself to the helper, so a second start
    // leaves the first one and the helper undisturbed.
    os::NamedMutex instance = os::NamedMutex::Create(SkeinConfiguration::GetAppName());
    if (instance.AlreadyExists()) {
        os::DebugOutput("[Skeinery] - another instance runs");
        return kExitAlreadyRunning;
    }
    if (upgradeMode && (options.count(L"InstallDir") == 0 || options.count(L"LocalCS") == 0)) {
        os::DebugOutput("[Skeinery] - self-update mode needs InstallDir and LocalCS");
        return 0;
    }

    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    LocaleStrings::Instance().Init(ProcessUtil::GetExecutableDirectory());
    LocaleStrings::Instance().Load();

    SkeineryApp app;
    if (upgradeMode) {
        return app.RunUpgrade(Value(options, L"InstallDir"), Value(options, L"LocalCS"), std::move(instance));
    }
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
