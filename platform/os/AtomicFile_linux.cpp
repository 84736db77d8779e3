#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/AtomicFile.h"
#include "os/DebugSink.h"
#include "os/UniqueFd.h"

namespace os {

bool AtomicFile::Replace(const std::string& path, std::string_view text) {
    static std::atomic<unsigned> s_counter{0};
    const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(s_counter++);
    // O_EXCL: a name that is somehow taken fails this write instead of sharing a file with another.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsValid()) {
        DebugOutput("[os] cannot create " + temp + ": " + std::strerror(errno));
        return false;
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd.Get(), data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            DebugOutput("[os] cannot write " + temp + ": " + std::strerror(errno));
            ::unlink(temp.c_str());
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (::fsync(fd.Get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        DebugOutput("[os] cannot replace " + path + ": " + std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace os
