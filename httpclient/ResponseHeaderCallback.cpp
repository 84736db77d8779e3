/*
 * Blocks the worker thread at the end of a response's headers until a decision arrives, and then
 * serves the callbacks of folded header-only requests from those same headers. WaitForConfirm
 * hands the confirm function a shared pointer to this object and waits on a condition variable
 * that only Confirm signals. A cancel is sticky, while the signal resets after each wait. Requests
 * are held weakly, and GetHeader reads from the request's own headers, falling back to the
 * decorate request. NotifyDecorateCB runs once; after it, AddDecorateCB refuses, and the taken
 * callbacks are waited on one after another on the calling thread.
 */
#include "ResponseHeaderCallback.h"

#include "RequestThread.h"

ResponseHeaderCallback::ResponseHeaderCallback(bool skipBody, int32_t timeout)
    : m_confirm([](std::shared_ptr<ResponseHeaderCallback>& self) { self->Confirm(false); }),
      m_skipBody(skipBody),
      m_timeout(timeout) {}

ResponseHeaderCallback::ResponseHeaderCallback(ConfirmFunction confirm, bool skipBody, int32_t timeout)
    : m_confirm(std::move(confirm)), m_skipBody(skipBody), m_timeout(timeout) {}

void ResponseHeaderCallback::WaitForConfirm() {
    if (!m_confirm) return;
    // A cancel decided before the headers came needs no one asked.
    if (!m_cancel) {
        // shared_from_this needs the object to be owned by a shared_ptr already.
        std::shared_ptr<ResponseHeaderCallback> self = shared_from_this();
        m_confirm(self);
    }
    std::unique_lock lock(m_confirmMutex);
    // The predicate also accepts m_cancel, so a Confirm made before the wait, even from inside the
    // confirm function, is not missed.
    m_confirmEvent.wait(lock, [this] { return m_confirmSignalled || m_cancel; });
    m_confirmSignalled = false;  // auto-reset: the callback may judge a later response again
}

void ResponseHeaderCallback::Confirm(bool cancel) {
    {
        std::lock_guard lock(m_confirmMutex);
        // A cancel stands: a late "go on" from the confirm function must not undo a Cancel of the request.
        if (cancel) m_cancel = true;
        m_confirmSignalled = true;
    }
    // The waiter is woken after the mutex is released, so it can take the lock at once.
    m_confirmEvent.notify_all();
}

// The base class has nothing to apply after a "go on".
void ResponseHeaderCallback::Finalize(std::shared_ptr<RequestThread> /*request*/) {}

std::string ResponseHeaderCallback::GetAppendHeader() { return {}; }

bool ResponseHeaderCallback::GetHeader(const std::string& name, std::string& value) {
    std::shared_ptr<RequestThread> request = GetRequest();
    if (!request) {
        std::lock_guard lock(m_mutex);
        // An attached callback has no request of its own set, so it reads the headers of the
        // request that serves it.
        request = m_decorateRequest.lock();
    }
    if (!request) return false;
    return request->GetHeader(name, value);
}

std::shared_ptr<RequestThread> ResponseHeaderCallback::GetRequest() {
    std::lock_guard lock(m_requestMutex);
    return m_request.lock();
}

void ResponseHeaderCallback::SetRequest(std::weak_ptr<RequestThread> request) {
    std::lock_guard lock(m_requestMutex);
    m_request = std::move(request);
}

void ResponseHeaderCallback::SetDecorateRequest(std::shared_ptr<RequestThread> request) {
    std::lock_guard lock(m_mutex);
    m_decorateRequest = request;
}

bool ResponseHeaderCallback::AddDecorateCB(std::shared_ptr<ResponseHeaderCallback> callback) {
    if (!callback) return false;
    std::lock_guard lock(m_mutex);
    // The list was already taken, so a late attach would never be served; false tells the caller
    // it was not attached.
    if (m_notified) return false;
    m_decorateCallbacks.push_back(std::move(callback));
    return true;
}

void ResponseHeaderCallback::NotifyDecorateCB() {
    std::list<std::shared_ptr<ResponseHeaderCallback>> attached;
    {
        std::lock_guard lock(m_mutex);
        if (m_notified) return;
        m_notified = true;
        // Swapping under the lock and waiting outside it keeps AddDecorateCB from blocking behind
        // a slow confirm function.
        attached.swap(m_decorateCallbacks);
    }
    std::shared_ptr<RequestThread> request = GetRequest();
    for (auto& callback : attached) {
        callback->SetDecorateRequest(request);
        // The serving worker waits here: its own Cancel must reach the attached decision too.
        if (request) request->SetWaitingCallback(callback);
        callback->WaitForConfirm();
        if (request) request->SetWaitingCallback(nullptr);
        std::shared_ptr<RequestThread> own = callback->GetRequest();
        // A cancelled attached decision cancels only that callback's own request, not the serving
        // one.
        if (callback->IsCancel()) {
            if (own) own->Cancel();
        } else {
            callback->Finalize(own);
        }
    }
}
