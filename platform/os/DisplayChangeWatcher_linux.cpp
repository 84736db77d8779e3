#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include "os/DisplayChangeWatcher.h"
#include "os/UniqueFd.h"
#include "os/XcbConnection.h"

namespace os {

class DisplayChangeWatcher::Impl {
public:
    explicit Impl(std::function<void()> onChange) : m_onChange(std::move(onChange)) {
        m_connection = XcbConnection::ToDisplay();
        if (!m_connection.HasRandr()) return;
        xcb_randr_select_input(m_connection.Get(), m_connection.Root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        xcb_flush(m_connection.Get());
        m_wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_wake.IsValid()) return;
        // The connection is the thread's alone from here on; fact readers open their own.
        m_thread = std::thread([this] { Run(); });
    }

    ~Impl() { Stop(); }

    bool Watching() const { return m_thread.joinable(); }

    void Stop() {
        if (!m_thread.joinable()) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake.Get(), &one, sizeof(one));
        m_thread.join();
    }

private:
    void Run() {
        xcb_connection_t* connection = m_connection.Get();
        const uint8_t screenChange = m_connection.RandrFirstEvent() + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
        const uint8_t notify = m_connection.RandrFirstEvent() + XCB_RANDR_NOTIFY;
        // A broken connection (the server went away) ends the thread quietly.
        while (m_connection.Healthy()) {
            pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            bool changed = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                const uint8_t type = event->response_type & 0x7f;
                changed = changed || type == screenChange || type == notify;
                std::free(event);
            }
            if (changed && m_connection.Healthy()) Notify();
        }
    }

    void Notify() {
        try {
            if (m_onChange) m_onChange();
        } catch (...) {
            // The callback's failure ends only this notification.
        }
    }

    std::function<void()> m_onChange;
    XcbConnection m_connection;
    UniqueFd m_wake;
    std::thread m_thread;
};

DisplayChangeWatcher::DisplayChangeWatcher(std::function<void()> onChange)
    : m_impl(std::make_unique<Impl>(std::move(onChange))) {}

DisplayChangeWatcher::~DisplayChangeWatcher() = default;

bool DisplayChangeWatcher::Watching() const { return m_impl->Watching(); }

void DisplayChangeWatcher::Stop() { m_impl->Stop(); }

}  // namespace os
