#pragma once

#include <string>

// The folder of the host process's executable, without a trailing separator.
std::wstring GetModuleDirectory();
