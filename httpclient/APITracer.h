#pragma once

#include <memory>

struct RequestDetailInfo;

// Application sink for per-transfer trace records (see APIMonitor). Called on worker threads.
class APITracer {
public:
    virtual ~APITracer() = default;
    virtual void OnTrace(std::shared_ptr<RequestDetailInfo> info) = 0;
};
