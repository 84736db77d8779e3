/*
 * Opens a connection of its own and sends one RandR GetMonitors request for the root window. It
 * returns the width and height of each monitor in the reply.
 */
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "os/DisplayMonitors.h"
#include "os/XcbConnection.h"

namespace os {

std::vector<MonitorSize> ListMonitorSizes() {
    std::vector<MonitorSize> sizes;
    // A connection of this call's own: XCB connections are never shared between threads here.
    const XcbConnection connection = XcbConnection::ToDisplay();
    if (!connection.HasRandr()) return sizes;
    xcb_connection_t* c = connection.Get();
    // XCB allocates the reply with malloc, so it is freed with std::free.
    std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.Root(), 1), nullptr),
        &std::free);
    if (!reply) return sizes;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        sizes.push_back(MonitorSize{it.data->width, it.data->height});
    }
    return sizes;
}

}  // namespace os
