#pragma once

#include <curl/curl.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "RequestThread.h"

// A group of up to ten requests run together on one libcurl multi handle with HTTP/2 multiplexing. Each
// member reports its own outcome; the group reports its own end through its handler. The first group of
// a SendMultiRequest call is the parent of the others, and cancelling it cancels them all. Cancel may come
// from any thread.
class MultiRequestThread : public RequestThread {
public:
    MultiRequestThread(ConstructToken token, std::shared_ptr<HttpConnectionManager> manager,
                       std::shared_ptr<IResponseHandler> handler, IRequestProgressIndicator* indicator);

    // The indicator is not owned and must outlive the group.
    static std::shared_ptr<MultiRequestThread> MakeMultiRequest(
        std::shared_ptr<HttpConnectionManager> manager, std::shared_ptr<IResponseHandler> handler,
        IRequestProgressIndicator* indicator);

    void run() override;
    void Cancel() override;
    bool IsHighPriority() override { return false; }
    bool IsLowPriority() override { return false; }

    // Moves the requests into the group; false for an empty list or a group that has started.
    bool AddRequest(std::list<std::shared_ptr<RequestThread>>& requests);
    void AddChildRequest(std::shared_ptr<MultiRequestThread> child);
    void SetParentRequest(std::shared_ptr<MultiRequestThread> parent);
    std::shared_ptr<MultiRequestThread> GetParentRequest();
    size_t GetRequestCount();
    std::list<std::shared_ptr<MultiRequestThread>> GetChildRequests();

    static constexpr long kWaitMs = 15000;

private:
    std::list<std::shared_ptr<RequestThread>> m_requests;
    std::map<CURL*, std::shared_ptr<RequestThread>> m_handleMap;
    std::list<std::weak_ptr<MultiRequestThread>> m_childGroups;
    std::weak_ptr<MultiRequestThread> m_parent;
    std::mutex m_groupMutex;
};
