#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "os/UniqueFd.h"

namespace os {

// A regular file open for reading, with the size it had when it was opened. Made by FolderTree.
// ReadAt never moves a shared position, so several threads may read different parts at once.
class InputFile {
public:
    InputFile(UniqueFd fd, uint64_t size) : m_fd(std::move(fd)), m_size(size) {}

    uint64_t Size() const { return m_size; }
    // Reads up to `size` bytes at `offset`; fewer only at the end of the file. Empty on a read error.
    std::optional<size_t> ReadAt(uint64_t offset, void* buffer, size_t size) const;

private:
    UniqueFd m_fd;
    uint64_t m_size = 0;
};

}  // namespace os
