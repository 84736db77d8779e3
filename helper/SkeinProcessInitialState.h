#pragma once

#include "SkeinProcessBaseState.h"

namespace Skein {

// No tool known yet: Start finds a running tool (→ Running) or launches one (→ Starting; on failure
// → Terminated).
class SkeinProcessInitialState : public SkeinProcessBaseState {
public:
    SkeinProcessInitialState() : SkeinProcessBaseState("Initial State") {}

    bool Start(void* ownerWindow, ProcessInformation& information, const std::wstring& rootDir,
               const std::wstring& configDir) override;
};

}  // namespace Skein
