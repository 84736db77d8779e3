#pragma once

#include <string_view>

namespace os {

// The debugger output of the components: one line per call, written to standard error when the
// environment variable KESTREL_DEBUG is set (read once), dropped otherwise. Safe from any thread.
void DebugOutput(std::string_view line);
void DebugOutput(std::wstring_view line);

}  // namespace os
