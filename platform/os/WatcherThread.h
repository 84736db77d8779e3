#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "os/UniqueFd.h"

namespace os {

// What a watcher made of what it read from its descriptor.
enum class WatchStep {
    kQuiet,    // nothing that callers care about
    kChanged,  // a change: call the owner's callback
    kEnd,      // the source is gone: the thread ends without a call
};

// The thread of a change watcher (addresses, displays), for the OS layer's own use: it waits until
// the watched descriptor has something to read or an error, lets the watcher read it, and calls
// `onChange` when the watcher saw a change. An exception from `onChange` ends only that call.
//
// Owned by one watcher, which calls Start and Stop from its own thread. Stop (also run by the
// destructor) wakes the thread and joins it, so `onChange` is not running and never runs again once
// it has returned; neither callback may call Stop.
class WatcherThread {
public:
    explicit WatcherThread(std::function<void()> onChange) : m_onChange(std::move(onChange)) {}
    ~WatcherThread() { Stop(); }
    WatcherThread(const WatcherThread&) = delete;
    WatcherThread& operator=(const WatcherThread&) = delete;

    // Starts watching `fd` (borrowed; it must stay open until Stop has returned). `read` gets poll's
    // events for it. False, with no thread, when the wake-up descriptor cannot be made.
    bool Start(int fd, std::function<WatchStep(short events)> read);
    bool Running() const { return m_thread.joinable(); }
    void Stop();

private:
    void Run(int fd);

    std::function<void()> m_onChange;
    std::function<WatchStep(short)> m_read;
    UniqueFd m_wake;
    std::thread m_thread;
};

}  // namespace os
