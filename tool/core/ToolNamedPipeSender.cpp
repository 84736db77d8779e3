/*
 * Binds the process-wide sender to the helper's pipe and adds a send with an empty payload.
 */
#include "ToolNamedPipeSender.h"

ToolNamedPipeSender::ToolNamedPipeSender(CSingleton<ToolNamedPipeSender>::Token)
    : CCommAgentRequest(kSenderId, L"\\\\.\\Pipe\\SkeinHelper") {}

int ToolNamedPipeSender::Send(NamedPipeCommandType type) { return Send(type, std::string()); }
