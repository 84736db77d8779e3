#pragma once

#include <string>

#include "CCommAgentRequest.h"
#include "CSingleton.h"

// The tool's sender to the helper's pipe ("SkeinHelper"), sender id 2. One process-wide instance
// (CSingleton); every send is its own connection, so any thread may send at any time.
class ToolNamedPipeSender : public CCommAgentRequest {
public:
    static constexpr uint32_t kSenderId = 2;

    explicit ToolNamedPipeSender(CSingleton<ToolNamedPipeSender>::Token);

    using CCommAgentRequest::Send;
    // Sends `type` with an empty payload. 0 sent, 3 or 6 as CCommAgentRequest::Send.
    int Send(NamedPipeCommandType type);
};
