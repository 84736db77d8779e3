#pragma once

#include <string>

// Sink for the client's log texts. Called from worker threads and the caller's thread.
class ILogHelper {
public:
    virtual ~ILogHelper() = default;
    virtual void OnLog(const std::string& text) = 0;
};
