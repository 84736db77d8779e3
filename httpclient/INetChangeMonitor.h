#pragma once

#include <string>

// Supplied by the embedding application; told when a request sees a new local address.
// Called on worker threads.
class INetChangeMonitor {
public:
    virtual ~INetChangeMonitor() = default;
    virtual void OnLocalIpChanged(const std::string& ip, const std::string& url) = 0;
};
