#pragma once

#include "SkeinProcessBaseState.h"

namespace Skein {

// The tool has ended or could not be launched: the process is forgotten; a new start begins again
// from Initial. Records offered here are dropped.
class SkeinProcessTerminatedState : public SkeinProcessBaseState {
public:
    SkeinProcessTerminatedState() : SkeinProcessBaseState("Terminated State") {}

    bool Start(void* ownerWindow, ProcessInformation& information, const std::wstring& rootDir,
               const std::wstring& configDir) override;
    void Enter() override;
};

}  // namespace Skein
