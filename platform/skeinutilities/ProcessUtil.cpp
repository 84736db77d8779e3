/*
 * Finds processes by executable path or by name, and reports the paths of the running executable
 * and of loaded modules. It converts between the OS layer's UTF-8 strings and wide strings.
 * Lookups, waits and module queries catch every exception and answer 0, false or empty text
 * instead.
 */
#include "ProcessUtil.h"

#include <climits>
#include <vector>

#include "os/Paths.h"
#include "os/Process.h"
#include "os/Utf8.h"

namespace {

// The path takes precedence: the name is tried only when no path is given or the path matches
// nothing. Of several matches the first one listed is taken, and 0 means none was found.
int FindOne(const std::wstring& name, const std::wstring& path) {
    std::vector<int> ids;
    if (!path.empty()) {
        ids = os::Process::FindByPath(os::ToUtf8(path));
    }
    if (ids.empty() && !name.empty()) {
        ids = os::Process::FindByName(os::ToUtf8(name));
    }
    return ids.empty() ? 0 : ids.front();
}

std::wstring FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return os::FromUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

uint32_t ProcessUtil::FindProcessId(const std::wstring& name, const std::wstring& path) {
    try {
        return static_cast<uint32_t>(FindOne(name, path));
    } catch (...) {
        return 0;
    }
}

bool ProcessUtil::IsProcessRunning(const std::wstring& name, const std::wstring& path, uint32_t timeoutMs) {
    try {
        const int pid = FindOne(name, path);
        if (pid == 0) {
            return false;
        }
        os::Process process = os::Process::Open(pid);
        if (!process.IsValid()) {
            return false;
        }
        const int timeout = timeoutMs == kInfinite || timeoutMs > static_cast<uint32_t>(INT_MAX)
                                ? -1
                                : static_cast<int>(timeoutMs);
        // The process counts as running only when the wait did not see it end within the timeout.
        return !process.Wait(timeout);
    } catch (...) {
        return false;
    }
}

uint32_t ProcessUtil::FindCurrentParentProcess() { return static_cast<uint32_t>(os::Process::ParentId()); }

std::wstring ProcessUtil::GetCurrentModulePath() { return os::FromUtf8(os::Paths::ExecutablePath()); }

std::wstring ProcessUtil::GetCurrentModuleFileName() { return FileNameOf(os::Paths::ExecutablePath()); }

std::wstring ProcessUtil::GetExecutableDirectory() {
    return os::FromUtf8(os::Paths::FolderOf(os::Paths::ExecutablePath()));
}

std::wstring ProcessUtil::GetModuleDirectory(const void* address) {
    try {
        return os::FromUtf8(os::Paths::FolderOf(os::Paths::ModulePath(address)));
    } catch (...) {
        return {};
    }
}

std::wstring ProcessUtil::GetModuleDirectory() {
    // Passes the address of a function in this library, so the answer is the folder of the module
    // that holds ProcessUtil, which need not be the executable's folder.
    return GetModuleDirectory(reinterpret_cast<const void*>(&ProcessUtil::FindCurrentParentProcess));
}
