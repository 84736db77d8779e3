#pragma once

#include "SkeinProcessBaseState.h"

namespace Skein {

// The tool is up: records go straight over its pipe; entering the state starts the exit watcher
// and sends a record kept back while starting.
class SkeinProcessRunningState : public SkeinProcessBaseState {
public:
    SkeinProcessRunningState() : SkeinProcessBaseState("Running State") {}

    // Ends the tool (exit status of a kill) and goes to Terminated.
    void Stop() override;
    bool IsRunning() override;
    // Blocks up to about a second when the tool is not listening.
    bool SendStartupInfo(const Json::Value& record) override;
    void Enter() override;
};

}  // namespace Skein
