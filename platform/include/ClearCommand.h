#pragma once

#include "CommandBase.h"

// The command of type 60 (see CommandBase.h for the JSON form).
class SKEIN_API ClearCommand : public CommandBase {
public:
    ClearCommand() : CommandBase(kClearCommand) {}
};
