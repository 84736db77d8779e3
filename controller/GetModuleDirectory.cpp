/*
 * Returns the host executable's folder as a wide string, or empty on any exception.
 */
#include "GetModuleDirectory.h"

#include "os/Paths.h"
#include "os/Utf8.h"

std::wstring GetModuleDirectory() {
    try {
        return os::FromUtf8(os::Paths::FolderOf(os::Paths::ExecutablePath()));
    } catch (...) {
        return {};
    }
}
