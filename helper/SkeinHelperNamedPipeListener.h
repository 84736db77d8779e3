#pragma once

#include <cstdint>

#include "IAgentReqEvent.h"

namespace Skein {

// The helper's end of the tool's messages: listens on "\\.\Pipe\SkeinHelper" and turns each frame
// into work for the helper. Upload reports, ToolStarted and KillHostApp become jobs on the worker;
// RequestStartupInfo queues the tool start at once, behind a wait for the end of the tool that sent it
// when it names its process id; anything else is ignored. Owned by
// SkeinHelperImp; HandleNamedPipeMessage runs on the listener's thread.
class SkeinHelperNamedPipeListener : public IAgentReqEvent {
public:
    SkeinHelperNamedPipeListener() = default;
    ~SkeinHelperNamedPipeListener() override;

    // Starts listening; false when the pipe cannot be served.
    bool Initialize();
    // Stops listening; blocks until the listener thread has ended.
    void UnInitialize();

    void HandleNamedPipeMessage(uint32_t type, const char* data) override;
};

}  // namespace Skein
