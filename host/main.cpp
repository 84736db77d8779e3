// KESTREL, the stand-in for the host client. `KESTREL statistics ...` drives the statistics road,
// `KESTREL update ...` the update road (UpdateRoad.h); otherwise it drives the collection road:
//
//   KESTREL [--settings FILE] [--commands FILE] [--push FILE] [--poll]
//
// It reads its user and environment from the settings file (HostSettings.h; default
// "host-settings.json" beside the program), loads the collection controller, initialises it, prints
// "host: ready ticket=<ticket id> device=<device id>", and then serves one request per line from
// standard input (or from the --commands file as it grows):
//   push <message text>   hand a pushed message to the controller
//   push-file <path>      the same with the text of a file
//   poll                  ask the controller to poll the command server
//   update-tool [FILE]    start the collection tool in self-update mode on the command stored in the
//                         state file FILE of the configuration folder (default: "<userNo>.json")
//   quit                  end the host
// Everything log collection reports back is printed as a line: "HandleSetting <setting>", "KillApp".
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "HostCommandSource.h"
#include "HostConsole.h"
#include "HostProvider.h"
#include "HostSettings.h"
#include "SkeinHelperManager.h"
#include "StatisticsRoad.h"
#include "ToolUpdateStarter.h"
#include "UpdateRoad.h"
#include "os/Paths.h"
#include "os/Utf8.h"

namespace {

std::optional<std::string> ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Push(const SkeinHelperManager& manager, const std::string& message) {
    HostConsole::Print(manager.HandleMQTT(os::FromUtf8(message)) ? "host: push queued"
                                                                 : "host: push refused");
}

void Poll(const SkeinHelperManager& manager) {
    // The helper answers false even when it queued the poll, so there is nothing to report but the request.
    manager.HandleGETCommand();
    HostConsole::Print("host: poll requested");
}

void UpdateTool(const HostSettings& settings, const std::string& stateFile) {
    const int pid = ToolUpdateStarter::Start(settings, stateFile);
    HostConsole::Print(pid != 0 ? "host: tool update started pid=" + std::to_string(pid)
                                : "host: tool update could not start");
}

void PrintUsage() {
    std::cerr << "usage: KESTREL [--settings FILE] [--commands FILE] [--push FILE] [--poll]\n"
                 "       KESTREL statistics ...\n"
                 "       KESTREL update [--settings FILE]\n";
}

int RunCollection(const std::vector<std::string>& args) {
    const std::string hostPath = os::Paths::ExecutablePath();
    const std::filesystem::path hostDir = os::Paths::FolderOf(hostPath);
    std::filesystem::path settingsFile = hostDir / "host-settings.json";
    std::optional<std::filesystem::path> commandsFile;
    std::optional<std::string> pushFile;
    bool poll = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--poll") {
            poll = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            PrintUsage();
            return 2;
        }
        const std::string& value = args[++i];
        if (option == "--settings") {
            settingsFile = value;
        } else if (option == "--commands") {
            commandsFile = value;
        } else if (option == "--push") {
            pushFile = value;
        } else {
            PrintUsage();
            return 2;
        }
    }

    std::string error;
    auto settings = HostSettings::Load(settingsFile, hostDir, hostPath, error);
    if (!settings || !settings->WriteServerAddresses(error)) {
        std::cerr << "KESTREL: " << error << '\n';
        return 2;
    }

    HostConsole::Print("host: starting as user " + settings->userNo);
    // Constructed before the controller's singleton, so it is destroyed after it: the helper may call
    // back until the controller has unloaded it.
    static HostProvider provider(*settings, HostConsole::Print);
    const SkeinHelperManager& manager = SkeinHelperManager::GetIns();
    SkeinHelperManager::GetIns().SetSkeinHelperProvider(&provider);
    manager.Init();
    HostConsole::Print(
        "host: ready ticket=" + os::ToUtf8(manager.GetTicketID(os::FromUtf8(settings->userNo))) +
        " device=" + os::ToUtf8(manager.GetDeviceID()));

    if (pushFile) {
        auto text = ReadText(*pushFile);
        if (!text) {
            std::cerr << "KESTREL: cannot read " << *pushFile << '\n';
            return 2;
        }
        Push(manager, *text);
    }
    if (poll) Poll(manager);

    HostCommandSource source = commandsFile ? HostCommandSource(*commandsFile) : HostCommandSource();
    while (auto line = source.NextLine()) {
        const std::string request = line->substr(0, line->find(' '));
        const std::string argument = request.size() < line->size() ? line->substr(request.size() + 1) : "";
        if (request.empty()) continue;
        if (request == "quit") break;
        if (request == "push") {
            Push(manager, argument);
        } else if (request == "push-file") {
            if (auto text = ReadText(argument)) {
                Push(manager, *text);
            } else {
                HostConsole::Print("host: cannot read " + argument);
            }
        } else if (request == "poll") {
            Poll(manager);
        } else if (request == "update-tool") {
            UpdateTool(*settings, argument.empty() ? settings->userNo + ".json" : argument);
        } else {
            HostConsole::Print("host: unknown request " + request);
        }
    }
    HostConsole::Print("host: quit");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (!args.empty() && args[0] == "statistics") {
            return RunStatisticsRoad(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        if (!args.empty() && args[0] == "update") {
            return RunUpdateRoad(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        return RunCollection(args);
    } catch (const std::exception& e) {
        std::cerr << "KESTREL: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "KESTREL: unexpected failure\n";
    }
    return 1;
}
