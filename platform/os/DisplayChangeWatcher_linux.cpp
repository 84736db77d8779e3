/*
 * The implementation opens an XCB connection and subscribes the root window to RandR screen, CRTC
 * and output notifications. It then hands the connection's descriptor and `Read` to a
 * WatcherThread. `Read` drains every queued event and reports at most one change per batch, so a
 * burst collapses into one step. Without RandR, no thread is started. The public class only
 * forwards to this implementation.
 */
#include <xcb/randr.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "os/DisplayChangeWatcher.h"
#include "os/WatcherThread.h"
#include "os/XcbConnection.h"

namespace os {

class DisplayChangeWatcher::Impl {
public:
    explicit Impl(std::function<void()> onChange)
        : m_connection(XcbConnection::ToDisplay()), m_thread(std::move(onChange)) {
        if (!m_connection.HasRandr()) return;
        xcb_randr_select_input(m_connection.Get(), m_connection.Root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        // XCB buffers requests, so the subscription only reaches the server once the buffer is
        // flushed.
        xcb_flush(m_connection.Get());
        // The connection is the thread's alone from here on; fact readers open their own.
        m_thread.Start(xcb_get_file_descriptor(m_connection.Get()), [this](short) { return Read(); });
    }

    // Joins the thread before any member is destroyed.
    ~Impl() { Stop(); }

    bool Watching() const { return m_thread.Running(); }

    void Stop() { m_thread.Stop(); }

private:
    // A broken connection (the server went away) ends the thread quietly.
    WatchStep Read() {
        // RandR event codes are offsets from the first event number the server assigned to the
        // extension on this connection.
        const uint8_t screenChange = m_connection.RandrFirstEvent() + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
        const uint8_t notify = m_connection.RandrFirstEvent() + XCB_RANDR_NOTIFY;
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection.Get())) {
            // Masking clears the high bit that marks events sent with SendEvent, so those match
            // too.
            const uint8_t type = event->response_type & 0x7f;
            changed = changed || type == screenChange || type == notify;
            std::free(event);
        }
        // Checked after draining, because xcb_poll_for_event returns null both on an empty queue
        // and on a broken connection.
        if (!m_connection.Healthy()) return WatchStep::kEnd;
        return changed ? WatchStep::kChanged : WatchStep::kQuiet;
    }

    XcbConnection m_connection;
    // Declared last: it stops before the connection its thread reads goes.
    WatcherThread m_thread;
};

DisplayChangeWatcher::DisplayChangeWatcher(std::function<void()> onChange)
    : m_impl(std::make_unique<Impl>(std::move(onChange))) {}

DisplayChangeWatcher::~DisplayChangeWatcher() = default;

bool DisplayChangeWatcher::Watching() const { return m_impl->Watching(); }

void DisplayChangeWatcher::Stop() { m_impl->Stop(); }

}  // namespace os
