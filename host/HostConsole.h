#pragma once

#include <string>

// The host stand-in's output: one line at a time on standard output, flushed at once, so lines
// printed from the helper's worker thread and from the main thread never mix and a reader sees each
// line as soon as it is printed. Callable from any thread.
class HostConsole {
public:
    static void Print(const std::string& line);
};
