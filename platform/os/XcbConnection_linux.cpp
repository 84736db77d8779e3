/*
 * Sets up one XCB connection: it connects under a process-wide lock, picks the requested screen's
 * root, and records RandR's first event number only when the server offers RandR 1.5 or later.
 * Each exit after the connection succeeds still returns a connected object, with missing parts
 * left at their defaults.
 */
#include <xcb/randr.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "os/XcbConnection.h"

namespace os {

XcbConnection XcbConnection::ToDisplay() {
    XcbConnection result;
    const char* name = std::getenv("DISPLAY");
    // An empty DISPLAY is treated as unset: no connection is attempted.
    if (name == nullptr || *name == '\0') return result;
    int screenNumber = 0;
    xcb_connection_t* connection = nullptr;
    {
        // Connecting reads the X authority file through libXau, whose file name lives in a static
        // buffer: one connection is set up at a time. Connected, the connections are independent.
        static std::mutex connecting;
        std::lock_guard lock(connecting);
        connection = xcb_connect(name, &screenNumber);
    }
    // xcb_connect returns a connection object even when it fails, which must still be released
    // with xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return result;
    }
    result.m_connection = connection;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps the roots iterator forward to the screen number parsed from DISPLAY; a number beyond
    // the listed screens leaves rem at 0.
    for (int k = 0; k < screenNumber && screens.rem > 0; ++k) xcb_screen_next(&screens);
    // Connected, but with no root window and no RandR.
    if (screens.rem == 0) return result;
    result.m_root = screens.data->root;

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    // The extension data is cached by XCB and not freed here; only the version reply is the
    // caller's to free.
    if (randr == nullptr || !randr->present) return result;
    std::unique_ptr<xcb_randr_query_version_reply_t, decltype(&std::free)> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr),
        &std::free);
    // A failed request or version 1.0 to 1.4 leaves HasRandr false; any major version above 1 is
    // accepted.
    if (!version || (version->major_version == 1 && version->minor_version < 5)) return result;
    result.m_randrFirstEvent = randr->first_event;
    return result;
}

XcbConnection::~XcbConnection() {
    if (m_connection != nullptr) xcb_disconnect(m_connection);
}

// m_root is only copied, but the moved-from object is disconnected and has no RandR, so its root
// is not used through a connection.
XcbConnection::XcbConnection(XcbConnection&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)),
      m_root(other.m_root),
      m_randrFirstEvent(std::exchange(other.m_randrFirstEvent, -1)) {}

XcbConnection& XcbConnection::operator=(XcbConnection&& other) noexcept {
    if (this != &other) {
        // The current connection is closed before the other's is taken.
        if (m_connection != nullptr) xcb_disconnect(m_connection);
        m_connection = std::exchange(other.m_connection, nullptr);
        m_root = other.m_root;
        m_randrFirstEvent = std::exchange(other.m_randrFirstEvent, -1);
    }
    return *this;
}

bool XcbConnection::Healthy() const {
    return m_connection != nullptr && xcb_connection_has_error(m_connection) == 0;
}

}  // namespace os
