#include "GetModuleDirectory.h"

#include "TextConversion.h"
#include "os/Paths.h"

std::wstring GetModuleDirectory() {
    try {
        return FromUtf8(os::Paths::FolderOf(os::Paths::ExecutablePath()));
    } catch (...) {
        return {};
    }
}
