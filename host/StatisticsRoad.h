#pragma once

#include <string>
#include <vector>

// The statistics road of the host stand-in: `KESTREL statistics ...` initialises the meeting
// statistics library, signs in and sends one event of each kind. Returns the process exit code.
int RunStatisticsRoad(const std::vector<std::string>& args);
