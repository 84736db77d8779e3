#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <memory>

#include "os/DisplayMonitors.h"

namespace os {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct MonitorsFree {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

}  // namespace

std::vector<MonitorSize> ListMonitorSizes() {
    std::vector<MonitorSize> sizes;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return sizes;
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
    if (!display) return sizes;
    int eventBase = 0;
    int errorBase = 0;
    if (!XRRQueryExtension(display.get(), &eventBase, &errorBase)) return sizes;
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorsFree> monitors(
        XRRGetMonitors(display.get(), DefaultRootWindow(display.get()), True, &count));
    if (!monitors) return sizes;
    for (int k = 0; k < count; ++k)
        sizes.push_back(MonitorSize{monitors.get()[k].width, monitors.get()[k].height});
    return sizes;
}

}  // namespace os
