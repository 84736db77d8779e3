#pragma once

#include "SkeinProcessBaseState.h"

namespace Skein {

// The tool was launched and has not reported ToolStarted yet: records are kept back (the later one
// wins) and a stop is remembered until the tool is up.
class SkeinProcessStartingState : public SkeinProcessBaseState {
public:
    SkeinProcessStartingState() : SkeinProcessBaseState("Starting State") {}

    void Stop() override;
    bool SendStartupInfo(const Json::Value& record) override;
};

}  // namespace Skein
