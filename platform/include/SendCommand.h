#pragma once

#include "CommandBase.h"

// The command of type 30 (see CommandBase.h for the JSON form).
class SKEIN_API SendCommand : public CommandBase {
public:
    SendCommand() : CommandBase(kSendCommand) {}
};
