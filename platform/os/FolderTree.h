#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/InputFile.h"
#include "os/UniqueFd.h"

namespace os {

// One regular file, or one folder with nothing listed below it, found below a FolderTree's root.
struct FolderEntry {
    std::string relativePath;  // '/' separated, never empty, no "." or ".." parts
    bool isFolder = false;
    int64_t modifiedAt = 0;  // seconds since 1970-01-01 UTC
    uint64_t device = 0;
    uint64_t inode = 0;
};

// A folder and everything below it, read without ever leaving it: symbolic links below the root are
// never followed (a link that points inside names something that is listed under its own name
// anyway; one that points outside must not be read), and files are opened one folder at a time
// refusing links, so a path swapped for a link after the listing is not followed either. The root
// itself may be reached through links: it is the caller's choice.
//
// What cannot be read (a subfolder without access, a file that vanished or is locked) is skipped and
// named in the debug output. Owns the root's descriptor. List and Open may run on several threads.
class FolderTree {
public:
    // Opens `root`; empty when it is not a folder that can be read (logged).
    static std::optional<FolderTree> Open(const std::string& root);

    // Every regular file and every folder with nothing listed below it, depth first, names in byte
    // order within a folder. Links, sockets, pipes and devices are left out; the relative paths of the
    // links and of what could not be read (a folder too deep or without access, an entry that vanished)
    // are added to `leftOut` when it is given.
    std::vector<FolderEntry> List(std::vector<std::string>* leftOut = nullptr) const;
    // Opens the regular file at `relativePath` (as List gives it) for reading; empty when it is gone,
    // unreadable, or no longer a regular file reached without links (logged).
    std::optional<InputFile> OpenFile(const std::string& relativePath) const;

private:
    FolderTree(UniqueFd root, std::string path) : m_root(std::move(root)), m_path(std::move(path)) {}
    void ListFolder(int folder, const std::string& prefix, int depth, std::vector<FolderEntry>& out,
                    std::vector<std::string>* leftOut) const;

    UniqueFd m_root;
    std::string m_path;
};

}  // namespace os
