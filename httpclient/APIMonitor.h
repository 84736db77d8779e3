#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class APITracer;
class HttpHead;
struct RequestDetailInfo;

// Process-wide watcher an application may consult: warns when 50 requests for one host are dispatched
// within 2 seconds, and forwards per-transfer trace records to the application's tracer (held weakly).
// Thread-safe; OnTrace runs under the tracer lock.
class APIMonitor {
public:
    static APIMonitor& GetInstance();

    void SetTracer(std::shared_ptr<APITracer> tracer);
    bool IsTracerAvaliable();
    void TraceAPI(std::shared_ptr<RequestDetailInfo> info);
    // Records the request under its host; fills `warning` when this one is the 50th within 2 seconds.
    void MonitorAPI(std::shared_ptr<HttpHead> head, std::string& warning);

    static constexpr int64_t kWindowSeconds = 2;
    static constexpr size_t kBurstCount = 50;

private:
    APIMonitor() = default;

    std::mutex m_hostMutex;
    std::multimap<std::string, std::shared_ptr<HttpHead>> m_hostRequests;
    std::mutex m_tracerMutex;
    std::weak_ptr<APITracer> m_tracer;
};
