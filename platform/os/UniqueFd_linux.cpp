/*
 * Closes the owned descriptor on destruction and on Reset; moves hand it over via Release so
 * exactly one object owns it.
 */
#include <unistd.h>

#include <utility>

#include "os/UniqueFd.h"

namespace os {

UniqueFd::~UniqueFd() { Reset(); }

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before this object takes the other's.
        Reset(other.Release());
    }
    return *this;
}

int UniqueFd::Release() { return std::exchange(m_fd, -1); }

void UniqueFd::Reset(int fd) {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

}  // namespace os
