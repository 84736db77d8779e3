#pragma once

#include <string>
#include <vector>

#include "os/Process.h"

namespace os {

// Starts a program file the way the shell would open it: a Windows program (a PE image) through Wine,
// found in PATH, with the file and `args` as Wine's arguments; any other file directly, which needs it
// to be executable. Wine's own settings (WINEPREFIX, WINEDEBUG) come from this process's environment.
// The returned child is attached: its exit code (for a Windows program, the code Wine passes on) can
// be read after Wait. Invalid when the file cannot be started (missing, not executable, no Wine).
class ShellLauncher {
public:
    static Process Start(const std::string& path, const std::vector<std::string>& args);
    // True when the file begins with a DOS header whose PE signature is in place.
    static bool IsWindowsProgram(const std::string& path);
};

}  // namespace os
