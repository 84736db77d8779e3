#pragma once

#include "ThreadMessage.h"

// A receiver of the UI thread's thread messages, registered with CMessageLoop. The outer loop offers
// each message to every filter in registration order until one returns true; the tool's filters
// always return false. Called on the UI thread only.
class CMessageFilter {
public:
    virtual ~CMessageFilter() = default;
    virtual bool PreTranslateMessage(const ThreadMessage& message) = 0;
};
