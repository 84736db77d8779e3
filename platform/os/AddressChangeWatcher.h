#pragma once

#include <functional>
#include <memory>

namespace os {

// Calls `onChange` on a thread of its own whenever an IPv4 or IPv6 address is added to or
// removed from an interface of this network namespace (the namespace of the constructing thread);
// a burst of changes read together gives one call. If the kernel's notifications cannot be
// subscribed to, the line "NotifyAddrChange error...<errno>" goes to standard output and nothing
// is watched.
//
// The constructor starts the thread; `Stop` (also run by the destructor) wakes it and joins it, so
// no call is running or starts once it has returned. `Stop` must not be called from `onChange`.
class AddressChangeWatcher {
public:
    explicit AddressChangeWatcher(std::function<void()> onChange);
    ~AddressChangeWatcher();
    AddressChangeWatcher(const AddressChangeWatcher&) = delete;
    AddressChangeWatcher& operator=(const AddressChangeWatcher&) = delete;

    bool Watching() const;
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace os
