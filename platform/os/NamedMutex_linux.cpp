/*
 * Makes the private runtime "lock" folder, opens or creates NAME.lock in it, and takes a
 * nonblocking exclusive flock. On success the returned object keeps the descriptor, and the lock
 * lasts while it does.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/DebugSink.h"
#include "os/NameDigest.h"
#include "os/NamedMutex.h"
#include "os/Paths.h"

namespace os {
namespace {

// NAME_MAX is 255 bytes, and the ".lock" suffix needs 5 of them.
constexpr size_t kMaxFileName = 255 - 5;  // room for ".lock"

}  // namespace

NamedMutex NamedMutex::Create(std::wstring_view name) {
    NamedMutex mutex;
    const auto folder = Paths::PrivateRuntimeFolder("lock");
    const std::string fileName = SafeFileName(name, kMaxFileName);
    // The result keeps its default Failed status. An empty file name is not logged here.
    if (!folder || fileName.empty()) {
        return mutex;
    }
    const std::string path = *folder + "/" + fileName + ".lock";
    // O_NOFOLLOW refuses a symbolic link planted at the lock name. The file is never removed, so
    // the flock, not the file's presence, marks the holder.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.IsValid()) {
        DebugOutput("[os] cannot open lock " + path + ": " + std::strerror(errno));
        return mutex;
    }
    int result;
    do {
        result = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // EWOULDBLOCK means another open file description holds the lock. Each Create opens its
        // own descriptor, so that includes a second NamedMutex in the same process.
        if (errno == EWOULDBLOCK) {
            mutex.m_status = Status::AlreadyExists;
        } else {
            DebugOutput("[os] cannot lock " + path + ": " + std::strerror(errno));
        }
        return mutex;
    }
    mutex.m_fd = std::move(fd);
    mutex.m_status = Status::Acquired;
    return mutex;
}

}  // namespace os
