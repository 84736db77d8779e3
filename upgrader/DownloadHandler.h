#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "IResponseHandler.h"

// The response handler of the upgrader's requests: a success answer (REQUEST_SUCCEEDED) reaches the
// success callback with the body parsed as JSON (null when it is not JSON), any other answer the error
// callback with its status and body; a transport error reaches the error callback with an empty text,
// a cancelled request nothing. Download progress goes to the progress callback. Called on the HTTP
// worker that ran the request; the callbacks must be safe there.
class DownloadHandler : public IResponseHandler {
public:
    using SuccessCallback = std::function<void(Json::Value&)>;
    using ErrorCallback = std::function<void(int status, const std::string& text)>;
    using ProgressCallback = std::function<void(int percent)>;

    DownloadHandler(std::shared_ptr<HttpHead> head, SuccessCallback onSuccess, ErrorCallback onError,
                    ProgressCallback onProgress);

    void OnLog(const std::string& text) override;
    void OnResponse(RequestStatus status, const std::string& response) override;
    void OnProgress(int progress, ProgressFlag flag) override;
    void OnError(RequestStatus status, const std::string& text) override;

    bool IsCompleted() const { return m_completed; }

private:
    SuccessCallback m_onSuccess;
    ErrorCallback m_onError;
    ProgressCallback m_onProgress;
    std::atomic<bool> m_completed{false};
};
