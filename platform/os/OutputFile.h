#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "os/UniqueFd.h"

namespace os {

// A file this user alone may read and write (mode 0600 from the moment it exists), written at
// explicit offsets. Create always makes a new file: it never follows a link at `path` nor writes into
// a file that was there. Move-only; one thread at a time.
class OutputFile {
public:
    // Creates `path` as a new file. Whatever had the name before (a file, a hard link, a symbolic link)
    // is unlinked first and keeps its bytes under any other name; a name planted again between the two
    // steps makes the create fail. Empty on failure (logged).
    static std::optional<OutputFile> Create(const std::string& path);

    // Writes all `size` bytes at `offset`; false on failure (logged).
    bool WriteAt(uint64_t offset, const void* data, size_t size);
    // Cuts the file to `size` bytes; false on failure (logged).
    bool Truncate(uint64_t size);
    // The device and inode of the file, to recognise it in a folder listing.
    uint64_t Device() const { return m_device; }
    uint64_t Inode() const { return m_inode; }

private:
    OutputFile(UniqueFd fd, std::string path, uint64_t device, uint64_t inode);

    UniqueFd m_fd;
    std::string m_path;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
};

}  // namespace os
