#pragma once

#include <string>
#include <vector>

// The upgrader's run from start to end on the main thread: read the parameter file, fill the settings,
// open the log and status pipes, decide whether to start, start, and wait until the work reports that
// it has finished (or the host has gone). Results reach the host only through the pipes; Run always
// answers exit code 0.
class UpgraderEntry {
public:
    // `args`: the command line without the program name.
    static int Run(const std::vector<std::string>& args);
};
