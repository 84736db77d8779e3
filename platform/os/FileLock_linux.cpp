/*
 * Uses flock, whose lock belongs to the open file description. Each FileLock opens its own
 * descriptor, so two objects in one process exclude each other. The descriptor opens lazily on the
 * first acquire and stays open for later ones. `m_held` records whether this object holds the
 * lock.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "os/DebugSink.h"
#include "os/FileLock.h"

namespace os {

FileLock::FileLock(std::string path) : m_path(std::move(path)) {}

FileLock::~FileLock() { Unlock(); }

bool FileLock::Lock() { return Acquire(true); }

bool FileLock::TryLock() { return Acquire(false); }

bool FileLock::LockUntil(const std::atomic<int64_t>& deadline) {
    using Clock = std::chrono::steady_clock;
    // flock has no time-out: poll, quickly at first, since holders keep it for milliseconds.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (Acquire(false)) return true;
        // If the lock file cannot be opened, waiting cannot help.
        if (!m_fd.IsValid()) return false;
        const auto now = Clock::now().time_since_epoch().count();
        // The deadline is re-read each round, so a change made by another thread takes effect on
        // the next check.
        if (now >= deadline.load()) return false;
        std::this_thread::sleep_for(pause);
        // Pauses grow 200, 400, 800 µs and so on, capped at 20 ms.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

bool FileLock::Acquire(bool wait) {
    // A second acquire on the same holder succeeds without another flock.
    if (m_held) return true;
    if (!m_fd.IsValid()) {
        m_fd.Reset(::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!m_fd.IsValid()) {
            DebugOutput("[os] cannot open lock " + m_path + ": " + std::strerror(errno));
            return false;
        }
    }
    int result;
    do {
        result = ::flock(m_fd.Get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // EWOULDBLOCK only means another holder has the lock, which is not a failure worth
        // logging.
        if (errno != EWOULDBLOCK) DebugOutput("[os] cannot lock " + m_path + ": " + std::strerror(errno));
        return false;
    }
    m_held = true;
    return true;
}

void FileLock::Unlock() {
    if (!m_held) return;
    ::flock(m_fd.Get(), LOCK_UN);
    // The descriptor stays open for the next acquire.
    m_held = false;
}

}  // namespace os
