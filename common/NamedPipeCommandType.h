#pragma once

#include <cstdint>

// The message types carried in the first field of a pipe frame.
enum NamedPipeCommandType : uint32_t {
    UploadCompleted = 1,      // tool -> helper: {"userID", "logUrl"}
    StartupInfo = 2,          // helper -> tool: the startup record
    RequestStartupInfo = 10,  // tool -> helper: the ending tool's process id in decimal, or empty
    ToolStarted = 11,         // tool -> helper, empty
    KillHostApp = 12,         // tool -> helper, empty
    InvalidStartupInfo = 13,  // tool -> helper, empty
};
