/*
 * Implements the process-wide monitor. It has two independent parts: a weakly held tracer that
 * TraceAPI hands records to, and a per-host multimap of recent request heads that MonitorAPI
 * checks for bursts. Each part has its own mutex, so tracing never waits on burst counting and the
 * reverse.
 */
#include "APIMonitor.h"

#include "APITracer.h"
#include "HttpHead.h"
#include "RequestDetailInfo.h"

// A function-local static is built on the first call, and C++ makes that thread-safe.
APIMonitor& APIMonitor::GetInstance() {
    static APIMonitor monitor;
    return monitor;
}

void APIMonitor::SetTracer(std::shared_ptr<APITracer> tracer) {
    std::lock_guard lock(m_tracerMutex);
    m_tracer = tracer;
}

bool APIMonitor::IsTracerAvaliable() {
    std::lock_guard lock(m_tracerMutex);
    return !m_tracer.expired();
}

void APIMonitor::TraceAPI(std::shared_ptr<RequestDetailInfo> info) {
    std::lock_guard lock(m_tracerMutex);
    // Once the application has dropped its tracer, lock() yields null and the record is discarded.
    if (auto tracer = m_tracer.lock()) tracer->OnTrace(std::move(info));
}

void APIMonitor::MonitorAPI(std::shared_ptr<HttpHead> head, std::string& warning) {
    if (!head || head->m_host.empty()) {
        warning = "Request API without host!!!";
        return;
    }
    std::lock_guard lock(m_hostMutex);
    int64_t now = HttpHead::NowSeconds();
    auto [first, last] = m_hostRequests.equal_range(head->m_host);
    if (first != last) {
        // The window is measured from the first stored head for the host. Equal keys in a multimap
        // keep insertion order, so this is the oldest one. If it is more than 2 seconds old, the
        // whole group is dropped and counting restarts with this request.
        if (now - first->second->GetDispatchTimeStamp() > kWindowSeconds) {
            m_hostRequests.erase(first, last);
        } else if (static_cast<size_t>(std::distance(first, last)) + 1 >= kBurstCount) {
            std::string text = "Warning : Too many request sent to one host in " +
                               std::to_string(kWindowSeconds) + " seconds\n";
            for (auto it = first; it != last; ++it) {
                const HttpHead& entry = *it->second;
                text += "[" + entry.m_url +
                        "] dispatch time: " + std::to_string(entry.GetDispatchTimeStamp()) + "\n";
                if (!entry.m_postData.empty()) text += "post data: " + entry.m_postData + "\n";
            }
            text += "[" + head->m_url + "]\n";
            warning = text;
            m_hostRequests.erase(first, last);
        }
    }
    // Every request is stored, including one that just triggered or reset its group.
    m_hostRequests.emplace(head->m_host, std::move(head));
}
