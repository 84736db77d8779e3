#pragma once

#include <functional>
#include <memory>

namespace os {

// Calls `onChange` on a thread of its own whenever the X display (DISPLAY) changes its screen
// size or its monitor layout; a burst of change events gives one call. Without a display or RandR
// there is no thread and no call.
//
// The constructor starts the thread; `Stop` (also run by the destructor) wakes it and joins it, so
// no call is running or starts once it has returned. `Stop` must not be called from `onChange`.
// If the display connection breaks, the thread ends quietly.
class DisplayChangeWatcher {
public:
    explicit DisplayChangeWatcher(std::function<void()> onChange);
    ~DisplayChangeWatcher();
    DisplayChangeWatcher(const DisplayChangeWatcher&) = delete;
    DisplayChangeWatcher& operator=(const DisplayChangeWatcher&) = delete;

    bool Watching() const;
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace os
