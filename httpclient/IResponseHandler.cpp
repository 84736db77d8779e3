/*
 * Default behaviour for response handlers: progress is routed by flag, and the head, request link
 * and error monitor are each read and swapped under one mutex.
 */
#include "IResponseHandler.h"

#include "HttpHead.h"

// Keeps its own copy of the caller's head, so the caller's later changes do not reach it.
IResponseHandler::IResponseHandler(const HttpHead& head) : m_head(std::make_shared<HttpHead>(head)) {}

void IResponseHandler::OnProgress(int progress, ProgressFlag flag) {
    if (flag == PROGRESS_DOWNLOAD) {
        OnDownloadProgress(progress);
    } else if (flag == PROGRESS_UPLOAD) {
        OnUploadProgress(progress);
    }
}

void IResponseHandler::SetRequest(std::weak_ptr<RequestThread> request) {
    std::lock_guard lock(m_handlerMutex);
    m_request = std::move(request);
}

std::shared_ptr<RequestThread> IResponseHandler::GetRequest() {
    std::lock_guard lock(m_handlerMutex);
    // Null once the request has been destroyed, since only a weak link is held.
    return m_request.lock();
}

void IResponseHandler::SetReqErrMonitor(std::shared_ptr<RequestErrorMonitor> monitor) {
    std::lock_guard lock(m_handlerMutex);
    m_errorMonitor = std::move(monitor);
}

std::shared_ptr<RequestErrorMonitor> IResponseHandler::GetReqErrMonitor() {
    std::lock_guard lock(m_handlerMutex);
    return m_errorMonitor;
}

std::shared_ptr<HttpHead> IResponseHandler::GetHead() {
    std::lock_guard lock(m_handlerMutex);
    return m_head;
}

void IResponseHandler::SetHead(std::shared_ptr<HttpHead> head) {
    std::lock_guard lock(m_handlerMutex);
    m_head = std::move(head);
}
