#pragma once

#include "CommandBase.h"

// The command of type 40 (see CommandBase.h for the JSON form).
class SKEIN_API ResetCommand : public CommandBase {
public:
    ResetCommand() : CommandBase(kResetCommand) {}
};
