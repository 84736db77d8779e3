#pragma once

#include "CMessageFilter.h"

class ToolManager;

// Offers the UI thread's messages to the tool manager (quit and cancel). UI thread only.
class ToolMessageFilter : public CMessageFilter {
public:
    explicit ToolMessageFilter(ToolManager& manager) : m_manager(manager) {}
    bool PreTranslateMessage(const ThreadMessage& message) override;

private:
    ToolManager& m_manager;  // not owned; outlives this object
};
