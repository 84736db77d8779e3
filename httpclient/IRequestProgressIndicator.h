#pragma once

#include <memory>

class RequestThread;

// Receives the finish and progress reports of a request worker, on the worker's thread.
class IRequestProgressIndicator {
public:
    virtual ~IRequestProgressIndicator() = default;
    virtual void OnRequestFinished(std::shared_ptr<RequestThread> request) = 0;
    virtual void OnRequestProgress(std::shared_ptr<RequestThread> request) = 0;
};
