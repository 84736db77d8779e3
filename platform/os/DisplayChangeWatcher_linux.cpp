#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include "os/DisplayChangeWatcher.h"
#include "os/UniqueFd.h"

namespace os {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

class DisplayChangeWatcher::Impl {
public:
    explicit Impl(std::function<void()> onChange) : m_onChange(std::move(onChange)) {
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') return;
        m_display.reset(XOpenDisplay(name));
        if (!m_display) return;
        int errorBase = 0;
        if (!XRRQueryExtension(m_display.get(), &m_eventBase, &errorBase)) {
            m_display.reset();
            return;
        }
        // Without this Xlib would end the whole process when the display goes away.
        XSetIOErrorExitHandler(m_display.get(), &Impl::ConnectionLost, this);
        XRRSelectInput(m_display.get(), DefaultRootWindow(m_display.get()),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XFlush(m_display.get());
        m_wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_wake.IsValid()) {
            m_display.reset();
            return;
        }
        // From here on only the thread uses the connection, until Stop has joined it.
        m_thread = std::thread([this] { Run(); });
    }

    ~Impl() {
        Stop();
        // A connection that broke must not be spoken to again; its memory is let go with the process.
        if (m_lost) static_cast<void>(m_display.release());
    }

    bool Watching() const { return m_thread.joinable(); }

    void Stop() {
        if (!m_thread.joinable()) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake.Get(), &one, sizeof(one));
        m_thread.join();
    }

private:
    static void ConnectionLost(Display* /*display*/, void* self) { static_cast<Impl*>(self)->m_lost = true; }

    void Run() {
        Display* display = m_display.get();
        while (!m_lost) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            bool changed = false;
            while (!m_lost && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XRRUpdateConfiguration(&event);
                if (event.type == m_eventBase + RRScreenChangeNotify ||
                    event.type == m_eventBase + RRNotify) {
                    changed = true;
                }
            }
            if (changed && !m_lost) Notify();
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
    std::unique_ptr<Display, DisplayCloser> m_display;
    int m_eventBase = 0;
    std::atomic<bool> m_lost{false};
    UniqueFd m_wake;
    std::thread m_thread;
};

DisplayChangeWatcher::DisplayChangeWatcher(std::function<void()> onChange)
    : m_impl(std::make_unique<Impl>(std::move(onChange))) {}

DisplayChangeWatcher::~DisplayChangeWatcher() = default;

bool DisplayChangeWatcher::Watching() const { return m_impl->Watching(); }

void DisplayChangeWatcher::Stop() { m_impl->Stop(); }

}  // namespace os
