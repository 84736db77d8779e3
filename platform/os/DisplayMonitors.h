#pragma once

#include <vector>

namespace os {

struct MonitorSize {
    int width;
    int height;
};

// Sizes in pixels of the active monitors of the X display named by DISPLAY, in RandR's order, read
// over a connection of the call's own (so any thread may call it at any time).
// Empty when there is no display or it has no RandR.
std::vector<MonitorSize> ListMonitorSizes();

}  // namespace os
