/*
 * Passes HTTP client events to the callbacks given at construction. Each event first goes to its
 * NotifyDecorate call. A response body is then parsed as JSON and sent to the success or error
 * callback by status, download progress goes to the progress callback and the OnDownloadProgress
 * hook, and every error except cancellation reaches the error callback.
 */
#include "DownloadHandler.h"

#include <json/reader.h>

#include <memory>

#include "HttpHead.h"

DownloadHandler::DownloadHandler(std::shared_ptr<HttpHead> head, SuccessCallback onSuccess,
                                 ErrorCallback onError, ProgressCallback onProgress)
    : m_onSuccess(std::move(onSuccess)), m_onError(std::move(onError)), m_onProgress(std::move(onProgress)) {
    SetHead(std::move(head));
}

void DownloadHandler::OnLog(const std::string& /*text*/) {}

void DownloadHandler::OnResponse(RequestStatus status, const std::string& response) {
    NotifyDecorateResponse(status, response);
    Json::Value value;
    if (!response.empty()) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(response.data(), response.data() + response.size(), &value, &errors)) {
            // A body that fails to parse is reset to null, so the success callback never sees a
            // partly parsed value.
            value = Json::Value();
        }
    }
    if (status == REQUEST_SUCCEEDED) {
        // Set before the callback runs, so IsCompleted is already true inside it.
        m_completed = true;
        if (m_onSuccess) {
            m_onSuccess(value);
        }
    } else if (m_onError) {
        // The error callback gets the raw body, not the parsed value.
        m_onError(status, response);
    }
}

void DownloadHandler::OnProgress(int progress, ProgressFlag flag) {
    NotifyDecorateProgress(progress, flag);
    // Progress with any other flag reaches only the decorators.
    if (flag != PROGRESS_DOWNLOAD) {
        return;
    }
    if (m_onProgress) {
        m_onProgress(progress);
    }
    OnDownloadProgress(progress);
}

void DownloadHandler::OnError(RequestStatus status, const std::string& text) {
    NotifyDecorateError(status, text);
    if (status == REQUEST_CANCELED) {
        return;
    }
    if (m_onError) {
        // The transport error's own text goes only to the decorators; the callback gets empty
        // text.
        m_onError(status, std::string());
    }
}
