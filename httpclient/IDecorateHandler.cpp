/*
 * Queues the handlers of folded requests under one mutex until the first outcome arrives, records
 * that outcome, and answers queued handlers and later arrivals from it. Every callback runs on a
 * copy taken outside the lock.
 */
#include "IDecorateHandler.h"

#include "IResponseHandler.h"

void IDecorateHandler::AddDecorateHandler(std::shared_ptr<IResponseHandler> handler,
                                          std::shared_ptr<HttpHead> head) {
    if (!handler) return;
    RequestStatus status;
    std::string response;
    {
        std::lock_guard lock(m_decorateMutex);
        if (m_canDecorate) {
            // A head already set on the handler is kept; only a handler without one gets the
            // folded request's head.
            if (!handler->GetHead()) handler->SetHead(std::move(head));
            m_decorateList.push_back(std::move(handler));
            return;
        }
        // The outcome is fixed: the stored status and text are copied under the lock and delivered
        // after it is released.
        status = m_requestStatus;
        response = m_response;
    }
    handler->OnResponse(status, response);
}

void IDecorateHandler::NotifyDecorateResponse(RequestStatus status, const std::string& response) {
    std::list<std::shared_ptr<IResponseHandler>> waiting;
    {
        std::lock_guard lock(m_decorateMutex);
        m_canDecorate = false;
        m_requestStatus = status;
        m_response = response;
        // Swapping empties the list, so each waiting handler is answered once and later arrivals
        // take the immediate branch in AddDecorateHandler.
        waiting.swap(m_decorateList);
    }
    for (auto& handler : waiting) handler->OnResponse(status, response);
}

void IDecorateHandler::NotifyDecorateError(RequestStatus status, const std::string& text) {
    std::list<std::shared_ptr<IResponseHandler>> waiting;
    {
        std::lock_guard lock(m_decorateMutex);
        m_canDecorate = false;
        m_requestStatus = status;
        m_response = text;
        waiting.swap(m_decorateList);
    }
    for (auto& handler : waiting) handler->OnError(status, text);
}

void IDecorateHandler::NotifyDecorateProgress(int progress, ProgressFlag flag) {
    std::list<std::shared_ptr<IResponseHandler>> waiting;
    GetDecorateList(waiting);
    for (auto& handler : waiting) handler->OnProgress(progress, flag);
}

void IDecorateHandler::GetDecorateList(std::list<std::shared_ptr<IResponseHandler>>& list) {
    std::lock_guard lock(m_decorateMutex);
    list = m_decorateList;
}

void IDecorateHandler::MergeDecorateList(std::shared_ptr<IResponseHandler>& other) {
    if (!other || other.get() == this) return;
    std::list<std::shared_ptr<IResponseHandler>> theirs;
    // The other handler's mutex is taken and released before this one's, so the two locks are
    // never held together. The self check avoids doubling the list.
    other->GetDecorateList(theirs);
    std::lock_guard lock(m_decorateMutex);
    m_decorateList.insert(m_decorateList.begin(), theirs.begin(), theirs.end());
}
