#pragma once

#include "CommandBase.h"

// The command of type 100 (see CommandBase.h for the JSON form).
class SKEIN_API EndCommand : public CommandBase {
public:
    EndCommand() : CommandBase(kEndCommand) {}
};
