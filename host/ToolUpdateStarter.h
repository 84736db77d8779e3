#pragma once

#include <string>

struct HostSettings;

// Starts the collection tool in self-update mode, as an installer or the host client does once a newer
// tool package is announced: the tool in the settings' "Skein" folder updates that folder from the
// package named by the command stored in `stateFile` (a file name in the configuration folder), and
// has itself started again through the helper. Start it once no collection tool runs.
//
// The tool is handed to the system: it outlives the host if the host ends first (it then starts the
// host again). Stateless; any thread.
class ToolUpdateStarter {
public:
    ToolUpdateStarter() = delete;

    // The started tool's process id, or 0 when it could not be started.
    static int Start(const HostSettings& settings, const std::string& stateFile);
};
