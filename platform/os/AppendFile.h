#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/UniqueFd.h"

namespace os {

// A file that is only ever appended to, opened for appending (created with mode 0600 when missing).
// `Append` puts its bytes at the end with one write, and on a short write (a full disk, a file size
// limit) cuts the file back to where it was, so a reader never sees part of what was appended.
//
// One object is used by one thread at a time. When several writers share the file, they serialise
// their appends with a FileLock, so that a cut never removes another writer's bytes. Failures are
// logged once, where they happen.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(AppendFile&&) noexcept = default;
    AppendFile& operator=(AppendFile&&) noexcept = default;

    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_fd.IsValid(); }
    // True while `path` still names the open file (it was not renamed over or removed).
    bool IsCurrent(const std::string& path) const;
    std::optional<uint64_t> Size() const;

    // All of `bytes`, or nothing.
    bool Append(std::string_view bytes);
    // Cuts the file at the end of its last complete line ('\n'); returns the number of bytes cut.
    std::optional<uint64_t> CutIncompleteLastLine();

private:
    std::string m_path;
    UniqueFd m_fd;
};

}  // namespace os
