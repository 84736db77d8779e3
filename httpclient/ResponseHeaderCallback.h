#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class RequestThread;

// Hook that runs on the worker thread when all response headers of a request have arrived, before the
// body: the confirm function inspects the headers (GetHeader) and must end by calling Confirm, possibly
// from another thread; the worker blocks until then. It may also add request header lines, skip the body
// and set the request's total time-out. Header-only requests folded into this one attach their callbacks
// and are served from the same headers (NotifyDecorateCB).
class ResponseHeaderCallback : public std::enable_shared_from_this<ResponseHeaderCallback> {
public:
    using ConfirmFunction = std::function<void(std::shared_ptr<ResponseHeaderCallback>&)>;

    ResponseHeaderCallback(bool skipBody, int32_t timeout);
    ResponseHeaderCallback(ConfirmFunction confirm, bool skipBody, int32_t timeout);
    virtual ~ResponseHeaderCallback() = default;

    // Runs the confirm function, then blocks until Confirm is called (no time limit; a Cancel of a request
    // waiting on this callback calls Confirm(true)). Already cancelled: returns at once without asking.
    virtual void WaitForConfirm();
    // Decides the pending wait; a cancel stays decided for every later wait.
    virtual void Confirm(bool cancel);
    virtual void Finalize(std::shared_ptr<RequestThread> request);
    // Extra request header lines (CR LF separated) added before the request is sent.
    virtual std::string GetAppendHeader();

    // Reads a response header of the request, or of the decorate request once the request is gone.
    bool GetHeader(const std::string& name, std::string& value);
    std::shared_ptr<RequestThread> GetRequest();
    void SetRequest(std::weak_ptr<RequestThread> request);
    void SetDecorateRequest(std::shared_ptr<RequestThread> request);
    int32_t GetTimeout() const { return m_timeout; }
    bool IsSkipBody() const { return m_skipBody; }
    bool IsCancel() const { return m_cancel; }
    bool HasNotifyDecorateCB() const { return m_notified; }
    // Attaches the callback of an identical header-only request; false once the headers were passed on.
    bool AddDecorateCB(std::shared_ptr<ResponseHeaderCallback> callback);
    void NotifyDecorateCB();

private:
    ConfirmFunction m_confirm;
    std::mutex m_confirmMutex;
    std::condition_variable m_confirmEvent;
    bool m_confirmSignalled = false;
    std::atomic<bool> m_cancel{false};
    std::mutex m_requestMutex;
    std::weak_ptr<RequestThread> m_request;
    std::mutex m_mutex;
    std::list<std::shared_ptr<ResponseHeaderCallback>> m_decorateCallbacks;
    std::weak_ptr<RequestThread> m_decorateRequest;
    std::atomic<bool> m_notified{false};
    bool m_skipBody;
    int32_t m_timeout;
};
