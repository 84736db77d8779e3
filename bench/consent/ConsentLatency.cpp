// bench_consent: one timed push. Appends a push request to the host stand-in's command file and
// watches until the consent dialog (a 420 x 300 top-level window) is mapped, as the X server reports it
// (MapNotify on the root window). On the way it notes, from the host's output and the process table,
// when the host accepted the push, when the tool process appeared, when the tool had built its dialogs
// (Qt, fonts, texts), and when it had taken the startup record from the pipe. Prints one line:
//   total=<ms> process=<ms> qt=<ms> record=<ms> show=<ms>
// each phase measured from the end of the one before it; total from the host's "push queued".
//
//   bench_consent <host output file> <command file> <push line> <tool path>
#include <X11/Xlib.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConsentWidth = 420;
constexpr int kConsentHeight = 300;
constexpr auto kGiveUp = std::chrono::seconds(60);

bool ToolProcessExists(const std::string& toolPath) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        char target[4096];
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (length > 0 && toolPath.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

size_t Count(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double Ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: bench_consent <host output> <command file> <push line> <tool path>\n";
        return 2;
    }
    const std::string hostOutput = argv[1];
    const std::string toolPath = argv[4];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "bench_consent: no display\n";
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const std::string queued = "host: push queued";
    const std::string built = "[CUIManager] - Init Progress bar dialog";
    const std::string before = ReadAll(hostOutput);
    const size_t queuedBefore = Count(before, queued);
    const size_t builtBefore = Count(before, built);
    {
        std::ofstream commands(argv[2], std::ios::app);
        commands << argv[3] << '\n';
    }

    std::optional<Clock::time_point> pushed, process, qt, record, mapped;
    const auto giveUp = Clock::now() + kGiveUp;
    while (!mapped && Clock::now() < giveUp) {
        const auto now = Clock::now();
        const std::string output = ReadAll(hostOutput);
        if (!pushed && Count(output, queued) > queuedBefore) pushed = now;
        if (!process && ToolProcessExists(toolPath)) process = now;
        const size_t builds = Count(output, built);
        if (!qt && builds > builtBefore) qt = now;
        if (!record && builds > builtBefore + 1) record = now;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify) continue;
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, event.xmap.window, &attributes) &&
                attributes.width == kConsentWidth && attributes.height == kConsentHeight) {
                mapped = Clock::now();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    XCloseDisplay(display);
    if (!mapped || !pushed || !process || !qt || !record) {
        std::cerr << "bench_consent: the consent dialog did not appear (or a step was not seen)\n";
        return 1;
    }
    std::printf("total=%.1f process=%.1f qt=%.1f record=%.1f show=%.1f\n", Ms(*pushed, *mapped),
                Ms(*pushed, *process), Ms(*process, *qt), Ms(*qt, *record), Ms(*record, *mapped));
    return 0;
}
