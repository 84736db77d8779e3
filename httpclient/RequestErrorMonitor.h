#pragma once

// Opaque companion of a response handler: stored and handed on, never read by the client.
class RequestErrorMonitor {
public:
    virtual ~RequestErrorMonitor() = default;
};
