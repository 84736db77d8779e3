#pragma once

#include "CommandBase.h"

// The command of type 10 (see CommandBase.h for the JSON form).
class SKEIN_API StartCommand : public CommandBase {
public:
    StartCommand() : CommandBase(kStartCommand) {}
};
