#pragma once

#include <string>

#include "SkeinControllerExport.h"

// The folder of the host process's executable, without a trailing separator.
SKEIN_CONTROLLER_API std::wstring GetModuleDirectory();
