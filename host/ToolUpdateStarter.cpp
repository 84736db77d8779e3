#include "ToolUpdateStarter.h"

#include <vector>

#include "HostSettings.h"
#include "os/Process.h"

int ToolUpdateStarter::Start(const HostSettings& settings, const std::string& stateFile) {
    const std::string tool = settings.skeinRootDir + "/Skeinery";
    // One argv element per option: folders may hold '/' and spaces.
    // No ExePath: no tool started this one. A tool that still runs keeps its lock, and the update
    // then ends at once (exit code 183) without touching anything.
    std::vector<std::string> args = {"/Upgrade", "/InstallDir=" + settings.skeinRootDir,
                                     "/LocalCS=" + stateFile};
    if (!settings.configDir.empty()) {
        args.push_back("/Config=" + settings.configDir);
    }
    os::SpawnOptions options;
    options.detached = true;
    const os::Process process = os::Process::Spawn(tool, args, options);
    return process.IsValid() ? process.Pid() : 0;
}
