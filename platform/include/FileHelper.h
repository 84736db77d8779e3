#pragma once

#include <string>

#include "SkeinExport.h"

// File and folder operations on wide paths. Stateless; any thread; failures are false, never
// exceptions.
class SKEIN_API FileHelper {
public:
    FileHelper() = delete;

    // True when a file, folder or other item exists at `path` (a dangling symbolic link counts).
    static bool IsItemExist(const std::wstring& path);
    // Creates `path` and every missing parent. True when it exists as a folder afterwards.
    static bool CreateDirectoryRecursive(const std::wstring& path);
    // Removes the folder `path`: with `recursive` also everything in it, otherwise only when it is
    // empty. True when nothing is left at `path` (also when there was nothing); false when `path` is
    // not a folder or something could not be removed.
    static bool DeleteDirectory(const std::wstring& path, bool recursive);
    // Copies the file or folder `from` to `to` (creating the parents of `to`). A folder is copied
    // with everything in it, merged into a folder that already exists at `to`. An existing file is
    // replaced only when `overwrite` is true; otherwise the copy fails. Each file is replaced in one
    // step (copied beside the old one, then renamed over it), keeping the old file's permissions: a
    // copy that is stopped never leaves a half-written file. Symbolic links (and anything else that is
    // neither a file nor a folder) are never copied: each is left out with a debug line and makes the
    // result false. True when everything was copied.
    static bool Copy(const std::wstring& from, const std::wstring& to, bool overwrite);
};
