#pragma once

#include <xcb/xcb.h>

#include <cstdint>

namespace os {

// One XCB connection to the X display named by DISPLAY, with its default screen's root window and
// the RandR extension (version 1.5, for monitors) when the server has it. Move-only; disconnects
// when destroyed. XCB connections are thread-safe, but each user here keeps its own anyway, so that
// no thread waits on another's replies. Any thread may connect; connecting is serialised within the
// process (libXau, which it reads the authority file with, is not thread-safe).
class XcbConnection {
public:
    // Not connected when DISPLAY is unset or the display cannot be reached.
    static XcbConnection ToDisplay();

    XcbConnection() = default;
    ~XcbConnection();
    XcbConnection(XcbConnection&& other) noexcept;
    XcbConnection& operator=(XcbConnection&& other) noexcept;
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    bool Connected() const { return m_connection != nullptr; }
    bool HasRandr() const { return m_randrFirstEvent >= 0; }
    // False once the connection has broken (the server went away).
    bool Healthy() const;
    xcb_connection_t* Get() const { return m_connection; }
    xcb_window_t Root() const { return m_root; }
    // The number of RandR's first event, when HasRandr().
    uint8_t RandrFirstEvent() const { return static_cast<uint8_t>(m_randrFirstEvent); }

private:
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    int m_randrFirstEvent = -1;
};

}  // namespace os
