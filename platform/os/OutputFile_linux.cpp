#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "os/DebugSink.h"
#include "os/OutputFile.h"

namespace os {

OutputFile::OutputFile(UniqueFd fd, std::string path, uint64_t device, uint64_t inode)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_device(device), m_inode(inode) {}

std::optional<OutputFile> OutputFile::Create(const std::string& path) {
    // Whatever holds the name (a stale file, a hard link to another file, a link) loses only the name:
    // writing through it would truncate bytes that are not ours, or keep a mode others may read.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        DebugOutput("[os] cannot remove the old " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat info {};
    // The mode asked for may have been narrowed by the umask, never widened; set it exactly.
    if (!fd.IsValid() || ::fchmod(fd.Get(), 0600) != 0 || ::fstat(fd.Get(), &info) != 0) {
        DebugOutput("[os] cannot create " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    return OutputFile(std::move(fd), path, info.st_dev, info.st_ino);
}

bool OutputFile::WriteAt(uint64_t offset, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::pwrite(m_fd.Get(), bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            DebugOutput("[os] cannot write " + m_path + ": " + std::strerror(errno));
            return false;
        }
        bytes += written;
        offset += static_cast<uint64_t>(written);
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool OutputFile::Truncate(uint64_t size) {
    if (::ftruncate(m_fd.Get(), static_cast<off_t>(size)) != 0) {
        DebugOutput("[os] cannot truncate " + m_path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace os
