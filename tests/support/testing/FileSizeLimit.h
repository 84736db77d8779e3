#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace testsupport {

// Lets the process write files only up to `bytes` from their start, as a full disk would, until it goes:
// a write beyond fails with EFBIG. SIGXFSZ, whose default would end the process, is ignored meanwhile.
// Process-wide: every thread's writes are limited, so keep the window short.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    struct sigaction m_savedAction {};
};

}  // namespace testsupport
