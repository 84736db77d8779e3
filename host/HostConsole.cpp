/*
 * Serialises console lines from all threads behind one function-local mutex, and flushes each
 * line.
 */
#include "HostConsole.h"

#include <iostream>
#include <mutex>

void HostConsole::Print(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}
