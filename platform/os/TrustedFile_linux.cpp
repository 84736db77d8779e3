/*
 * Opens the path once and makes every decision on that descriptor: open failure, file type, owner,
 * write bits and size are checked in order, and only then is the file read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/TrustedFile.h"
#include "os/UniqueFd.h"

namespace os {
namespace {

TrustedFile::Result Refuse(const std::string& path, const std::string& why) {
    return {TrustedFile::Status::kRefused, {}, path + ": " + why};
}

}  // namespace

TrustedFile::Result TrustedFile::Read(const std::string& path, size_t maxBytes) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.IsValid()) {
        // Only a missing file yields kMissing; any other open error, such as permission denied,
        // refuses the file.
        if (errno == ENOENT) return {};
        return Refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return Refuse(path, std::string("fstat: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return Refuse(path, "not a regular file");
    // The owner must be the effective user or root; a file owned by the real user under a
    // different effective user is refused.
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return Refuse(path, "belongs to another user");
    // Write bits for group or others refuse the file even when the owner is trusted, because they
    // let other users change it.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refuse(path, "writable by group or others");
    if (static_cast<uint64_t>(info.st_size) > maxBytes) return Refuse(path, "too large");

    Result result{Status::kRead, {}, {}};
    result.text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // Reads until st_size bytes arrive or the file ends early; reads past st_size are never
    // attempted, so a file that grows after fstat is truncated to its checked size.
    while (done < result.text.size()) {
        const ssize_t got = ::read(fd.Get(), result.text.data() + done, result.text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Refuse(path, std::string("read: ") + std::strerror(errno));
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    // Shrinks the text when the file ended before st_size bytes.
    result.text.resize(done);
    return result;
}

}  // namespace os
