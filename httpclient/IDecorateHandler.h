#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "RequestStatus.h"

class HttpHead;
class IResponseHandler;

// The part of a response handler that serves the handlers of identical requests folded into its own
// ("decorated"). A concrete handler forwards its own outcome to NotifyDecorateResponse/Error/Progress.
// Thread-safe; waiting handlers are called after the lock is released, each at most once per outcome.
class IDecorateHandler {
public:
    virtual ~IDecorateHandler() = default;

    bool CanDecorate() const { return m_canDecorate; }
    RequestStatus GetRequestStatus() const { return m_requestStatus; }

    // Queues the handler while the outcome is open; once it is known, answers the handler at once.
    void AddDecorateHandler(std::shared_ptr<IResponseHandler> handler, std::shared_ptr<HttpHead> head);
    void NotifyDecorateResponse(RequestStatus status, const std::string& response);
    void NotifyDecorateError(RequestStatus status, const std::string& text);
    void NotifyDecorateProgress(int progress, ProgressFlag flag);
    void GetDecorateList(std::list<std::shared_ptr<IResponseHandler>>& list);
    // Copies the other handler's waiting list to the front of this one; the other keeps its list.
    void MergeDecorateList(std::shared_ptr<IResponseHandler>& other);

private:
    std::list<std::shared_ptr<IResponseHandler>> m_decorateList;
    mutable std::mutex m_decorateMutex;
    std::atomic<bool> m_canDecorate{true};
    std::atomic<RequestStatus> m_requestStatus{REQUEST_CREATED};
    std::string m_response;
};
