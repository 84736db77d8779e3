/*
 * Runs Run on its own thread from Start until Stop writes to an eventfd that Run polls alongside
 * the watched descriptor.
 */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "os/WatcherThread.h"

namespace os {

bool WatcherThread::Start(int fd, std::function<WatchStep(short)> read) {
    // A fresh eventfd each time, so a count left by an earlier Stop cannot end the new thread at
    // once.
    m_wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake.IsValid()) return false;
    m_read = std::move(read);
    // Run reads m_read and m_wake only while this object lives; Stop joins before either is
    // replaced.
    m_thread = std::thread([this, fd] { Run(fd); });
    return true;
}

void WatcherThread::Stop() {
    if (!m_thread.joinable()) return;
    const uint64_t one = 1;
    // The eventfd count becomes nonzero and readable, which wakes poll in Run.
    [[maybe_unused]] const ssize_t written = write(m_wake.Get(), &one, sizeof(one));
    m_thread.join();
}

void WatcherThread::Run(int fd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Any poll error other than EINTR ends the thread silently; Running stays true until
            // Stop joins it.
            return;
        }
        // A wake-up takes precedence: the thread ends without handing the watched descriptor's
        // events to m_read.
        if (fds[1].revents != 0) return;
        switch (m_read(fds[0].revents)) {
            case WatchStep::kQuiet:
                break;
            case WatchStep::kChanged:
                try {
                    if (m_onChange) m_onChange();
                } catch (...) {
                    // The callback's failure ends only this notification.
                }
                break;
            case WatchStep::kEnd:
                return;
        }
    }
}

}  // namespace os
