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

bool AtomicFile::MoveIntoPlace(const std::string& from, const std::string& to) {
    UniqueFd file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsValid() || ::fsync(file.Get()) != 0 || ::rename(from.c_str(), to.c_str()) != 0) {
        DebugOutput("[os] cannot move " + from + " to " + to + ": " + std::strerror(errno));
        return false;
    }
    // The rename itself is an entry of the folder: durable once the folder is.
    const size_t slash = to.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsValid() || ::fsync(directory.Get()) != 0) {
        DebugOutput("[os] cannot flush folder " + folder + ": " + std::strerror(errno));
    }
    return true;
}

}  // namespace os
