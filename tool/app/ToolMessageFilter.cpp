/*
 * Passes each message's fields to the tool manager and returns its verdict.
 */
#include "ToolMessageFilter.h"

#include "ToolManager.h"

bool ToolMessageFilter::PreTranslateMessage(const ThreadMessage& message) {
    return m_manager.PreTranslateMessage(message.message, message.wParam, message.lParam);
}
