#pragma once

#include <string>
#include <vector>

// The update road of the host stand-in: `KESTREL update [--settings FILE]` records the installed version
// and the install folder in the registry, writes the upgrader's parameter file, starts Hoistwell with
// it, opens its log pipe and then its status pipe as the host client does, and prints every record
// until the upgrader ends. Returns the process exit code.
int RunUpdateRoad(const std::vector<std::string>& args);
