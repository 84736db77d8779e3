#pragma once

#include <string_view>

#include "os/UniqueFd.h"

namespace os {

// A named, process-wide marker for "one instance per user": an exclusive flock on
// "<runtime>/lock/NAME.lock", held as long as this object lives (the system drops it when the process
// ends, however it ends). A name unfit for a file name is replaced by a digest, as for pipes.
class NamedMutex {
public:
    enum class Status {
        Acquired,       // this object holds the lock
        AlreadyExists,  // another holder (process or object) has it
        Failed,         // the lock file could not be made (logged)
    };

    NamedMutex() = default;
    NamedMutex(NamedMutex&&) noexcept = default;
    NamedMutex& operator=(NamedMutex&&) noexcept = default;

    // Never blocks.
    static NamedMutex Create(std::wstring_view name);

    Status GetStatus() const { return m_status; }
    bool AlreadyExists() const { return m_status == Status::AlreadyExists; }

private:
    UniqueFd m_fd;
    Status m_status = Status::Failed;
};

}  // namespace os
