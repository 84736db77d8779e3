/*
 * Opens the file write-only with O_APPEND, so every write lands at the current end of the file.
 * `Append` notes the size before writing and, if a write fails partway, truncates back to it.
 * `CutIncompleteLastLine` reads backwards through a second, read-only descriptor and truncates
 * through the appending one. `Open` makes SIGXFSZ ignored once per process, so going over the file
 * size limit shows up as a failed write.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "os/AppendFile.h"
#include "os/DebugSink.h"

namespace os {
namespace {

void LogFailure(const char* what, const std::string& path) {
    DebugOutput(std::string("[os] cannot ") + what + " " + path + ": " + std::strerror(errno));
}

// A write beyond the file size limit raises SIGXFSZ, whose default ends the process; the failed
// write is reported as EFBIG instead once the signal is ignored.
void IgnoreFileSizeSignal() {
    // A function-local static initialises once per process, even with several threads. Only the
    // default disposition is replaced, so a handler installed elsewhere stays in place.
    static const bool ignored = [] {
        struct sigaction current {};
        if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            ::signal(SIGXFSZ, SIG_IGN);
        }
        return true;
    }();
    static_cast<void>(ignored);
}

}  // namespace

bool AppendFile::Open(const std::string& path) {
    IgnoreFileSizeSignal();
    m_path = path;
    // O_NOFOLLOW makes the open fail when `path` is a symbolic link. The mode only applies when
    // the file is created.
    m_fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_fd.IsValid()) LogFailure("open", path);
    return m_fd.IsValid();
}

void AppendFile::Close() { m_fd.Reset(); }

bool AppendFile::IsCurrent(const std::string& path) const {
    struct stat open {};
    struct stat named {};
    if (!m_fd.IsValid() || ::fstat(m_fd.Get(), &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::optional<uint64_t> AppendFile::Size() const {
    struct stat status {};
    if (!m_fd.IsValid() || ::fstat(m_fd.Get(), &status) != 0) return std::nullopt;
    return static_cast<uint64_t>(status.st_size);
}

bool AppendFile::Append(std::string_view bytes) {
    // The size before the first write is the point to cut back to. If fstat fails, nothing is
    // written.
    const auto before = Size();
    if (!before) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(m_fd.Get(), bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        // A zero-byte write leaves errno unset, so it is reported as a full disk.
        if (written == 0) errno = ENOSPC;
        LogFailure("append to", m_path);
        // The file is only cut when some bytes landed. For example, a 100-byte file, a 50-byte
        // append, and 30 written before ENOSPC gives 130 bytes, cut back to 100.
        if (done > 0 && ::ftruncate(m_fd.Get(), static_cast<off_t>(*before)) != 0) {
            LogFailure("cut back", m_path);
        }
        return false;
    }
    return true;
}

std::optional<uint64_t> AppendFile::CutIncompleteLastLine() {
    const auto size = Size();
    if (!size) return std::nullopt;
    // `m_fd` is write-only, so reading needs a separate descriptor.
    UniqueFd reader(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!reader.IsValid()) {
        LogFailure("read", m_path);
        return std::nullopt;
    }
    // Walks back from the end, a block at a time, to the last '\n'.
    char block[4096];
    uint64_t end = *size;
    while (end > 0) {
        // For example, with a size of 5000, the first block spans 904..5000 (4096 bytes) and the
        // next spans 0..904.
        const uint64_t start = end - std::min<uint64_t>(end, sizeof block);
        const ssize_t got = ::pread(reader.Get(), block, end - start, static_cast<off_t>(start));
        // A short read, for instance because the file shrank meanwhile, is treated as a failure.
        if (got != static_cast<ssize_t>(end - start)) {
            LogFailure("read", m_path);
            return std::nullopt;
        }
        const char* found = static_cast<const char*>(::memrchr(block, '\n', static_cast<size_t>(got)));
        if (found != nullptr) {
            // The new end is just past the newline. A '\n' at index 10 of a block starting at 904
            // gives an end of 915.
            end = start + static_cast<uint64_t>(found - block) + 1;
            break;
        }
        // If no block holds a '\n', `end` reaches 0 and the whole file is cut.
        end = start;
    }
    // An empty file, or one already ending in '\n', is left untouched.
    if (end == *size) return 0;
    if (::ftruncate(m_fd.Get(), static_cast<off_t>(end)) != 0) {
        LogFailure("cut back", m_path);
        return std::nullopt;
    }
    return *size - end;
}

}  // namespace os
