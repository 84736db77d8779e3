#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "os/UniqueFd.h"

namespace os {

// An exclusive advisory lock on a lock file (created with mode 0600 when missing), shared by every
// process and every object that locks the same file: two objects of one process exclude each other
// as two processes do. The system drops the lock when the holder's process ends, however it ends.
//
// One object is used by one thread at a time. Failures (the file cannot be made) are logged once,
// where they happen, and show as false.
class FileLock {
public:
    explicit FileLock(std::string path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Blocks until the lock is held.
    bool Lock();
    // Waits for the lock until the steady-clock time in `deadline` (its ticks since the clock's
    // epoch), which another thread may bring forward meanwhile; false when it passed first. A holder
    // that never lets go (a stopped process) then costs the caller its deadline, not its thread.
    bool LockUntil(const std::atomic<int64_t>& deadline);
    // Never blocks; false when another holder has the lock.
    bool TryLock();
    void Unlock();
    bool Held() const { return m_held; }

private:
    bool Acquire(bool wait);

    std::string m_path;
    UniqueFd m_fd;
    bool m_held = false;
};

// Holds a FileLock for a scope; `Held()` tells whether it was acquired.
class FileLockGuard {
public:
    explicit FileLockGuard(FileLock& lock) : m_lock(lock), m_held(lock.Lock()) {}
    FileLockGuard(FileLock& lock, const std::atomic<int64_t>* deadline)
        : m_lock(lock), m_held(deadline ? lock.LockUntil(*deadline) : lock.Lock()) {}
    ~FileLockGuard() {
        if (m_held) m_lock.Unlock();
    }
    FileLockGuard(const FileLockGuard&) = delete;
    FileLockGuard& operator=(const FileLockGuard&) = delete;
    bool Held() const { return m_held; }

private:
    FileLock& m_lock;  // not owned; outlives this object
    bool m_held;
};

}  // namespace os
