#pragma once

#include <cstdint>
#include <string>

#include "SkeinExport.h"

// Finding processes and the files of the running code. Process ids are those of the system; 0 means
// none. Only processes of the current user are considered, and never the calling process itself.
// Stateless; safe from any thread.
class SKEIN_API ProcessUtil {
public:
    // Waits without a time limit.
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    // The id of a process whose executable is `path` (full path), or, when none is, one whose executable
    // file name is `name` (for example L"Skeinery"). Either may be empty. 0 when none runs.
    static uint32_t FindProcessId(const std::wstring& name, const std::wstring& path = std::wstring());
    // Whether the process that FindProcessId(name, path) finds is still running after waiting up to
    // `timeoutMs` for it to end (kInfinite: until it ends). Blocks. False at once when none runs;
    // with 0 it only tests.
    static bool IsProcessRunning(const std::wstring& name, const std::wstring& path, uint32_t timeoutMs);
    // The id of the process that started this one.
    static uint32_t FindCurrentParentProcess();

    // The running program's full path, and its file name alone (for example L"Skeinery").
    static std::wstring GetCurrentModulePath();
    static std::wstring GetCurrentModuleFileName();
    // The folder of the running program.
    static std::wstring GetExecutableDirectory();
    // The folder of the library or program that contains `address` (a function of that module).
    static std::wstring GetModuleDirectory(const void* address);
    // The folder of libSkeinUtilities.so itself: the "Skein" folder in the installed layout, which also
    // holds Skeinery and libSkeinHelper.so.
    static std::wstring GetModuleDirectory();
};
