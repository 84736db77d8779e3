/*
 * Reads through pread, which takes an explicit offset, so concurrent ReadAt calls do not disturb
 * each other.
 */
#include <unistd.h>

#include <cerrno>

#include "os/InputFile.h"

namespace os {

std::optional<size_t> InputFile::ReadAt(uint64_t offset, void* buffer, size_t size) const {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(m_fd.Get(), bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        // End of file: a call for 100 bytes with 40 left returns 40.
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace os
