#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "IResponseHandler.h"

// Response handler of a request group: counts the groups that ended and tells the application through an
// optional function (called on the thread that ran the group). Thread-safe.
class SimpleMultiHandler : public IResponseHandler {
public:
    using GroupEndFunction = std::function<void(RequestStatus)>;

    explicit SimpleMultiHandler(GroupEndFunction onGroupEnd = {});

    void OnResponse(RequestStatus status, const std::string& response) override;

    size_t GetFinishedGroups();
    // Blocks until `groups` groups have ended or the time-out passes; answers whether they ended.
    bool WaitForGroups(size_t groups, std::chrono::milliseconds timeout);

private:
    GroupEndFunction m_onGroupEnd;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    size_t m_finishedGroups = 0;
};
