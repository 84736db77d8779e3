#pragma once

#include <cstdint>

#include "IAgentReqEvent.h"

class ToolManager;

// The tool's end of the helper's pipe ("Skein"). Acts only on StartupInfo (2): a record that is JSON
// null is answered with InvalidStartupInfo (13), any other record is handed to the tool manager's
// OnStartupInfo. Both run as jobs on the job worker; the listener thread only parses and queues.
class ToolNamedPipeListener : public IAgentReqEvent {
public:
    explicit ToolNamedPipeListener(ToolManager& manager);
    ~ToolNamedPipeListener() override;

    void HandleNamedPipeMessage(uint32_t type, const char* data) override;

private:
    ToolManager& m_manager;  // not owned; outlives this object (it owns it)
};
