#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "IAuthFailHandler.h"
#include "IDecorateHandler.h"
#include "ILogHelper.h"
#include "RequestStatus.h"

class HttpHead;
class RequestThread;
class RequestErrorMonitor;

// How the application learns about an asynchronous request: log text, final status and body, progress
// and errors. Callbacks arrive on the thread the client chooses (the Init thread when it pumps, the
// dispatch loop, or a worker), so implementations must be safe to call from any of them. The handler
// holds its request weakly; the client and the worker hold the handler.
class IResponseHandler : public ILogHelper, public IDecorateHandler, public IAuthFailHandler {
public:
    IResponseHandler() = default;
    explicit IResponseHandler(const HttpHead& head);
    ~IResponseHandler() override = default;

    void OnLog(const std::string& /*text*/) override {}
    virtual void OnResponse(RequestStatus /*status*/, const std::string& /*response*/) {}
    virtual void OnProgress(int progress, ProgressFlag flag);
    virtual void OnError(RequestStatus /*status*/, const std::string& /*text*/) {}

    void SetRequest(std::weak_ptr<RequestThread> request);
    std::shared_ptr<RequestThread> GetRequest();
    void SetReqErrMonitor(std::shared_ptr<RequestErrorMonitor> monitor);
    std::shared_ptr<RequestErrorMonitor> GetReqErrMonitor();
    std::shared_ptr<HttpHead> GetHead();
    void SetHead(std::shared_ptr<HttpHead> head);

protected:
    virtual void OnDownloadProgress(int /*progress*/) {}
    virtual void OnUploadProgress(int /*progress*/) {}

private:
    std::mutex m_handlerMutex;
    std::shared_ptr<HttpHead> m_head;
    std::weak_ptr<RequestThread> m_request;
    std::shared_ptr<RequestErrorMonitor> m_errorMonitor;
};
