#pragma once

#include "CommandBase.h"

// The command of type 150 (see CommandBase.h for the JSON form).
class SKEIN_API ReCollectCommand : public CommandBase {
public:
    ReCollectCommand() : CommandBase(kReCollectCommand) {}
};
