/*
 * Forwards the core's UI calls to the UI manager and sends thread messages to the UI thread whose
 * id is taken from the loop at construction. The loop pointer, guarded by a mutex, is the one
 * piece of shared state, and DetachLoop clears it.
 */
#include "ToolUi.h"

#include "CMessageLoop.h"
#include "CUIManager.h"
#include "LocaleStrings.h"
#include "ThreadMessage.h"
#include "ToolMessage.h"

ToolUi::ToolUi(CUIManager& uiManager, CMessageLoop& loop)
    : m_uiManager(uiManager), m_uiThread(loop.ThreadId()), m_loop(&loop) {}

void ToolUi::SetIdle(bool idle) { m_uiManager.SetIdle(idle); }

bool ToolUi::IsIdle() const { return m_uiManager.IsIdle(); }

void ToolUi::SetProgress(int percent, int stepMs) { m_uiManager.SetProgress(percent, stepMs); }

void ToolUi::CloseProgress() { m_uiManager.ProgressDialog().Close(true); }

void ToolUi::CloseAll() { m_uiManager.CloseAll(); }

void ToolUi::SelectLanguage(int32_t languageId) {
    LocaleStrings::Instance().SelectLanguage(languageId);
    m_uiManager.InitDialogs();
}

bool ToolUi::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const bool posted = PostThreadMessage(m_uiThread, message, wParam, lParam);
    // Done even when the post failed, so the loop still ends.
    if (message == WM_TOOL_QUIT) {
        Quit(0);
    }
    return posted;
}

int64_t ToolUi::AskAgreement() {
    // -1 is what the caller gets if the UI thread never writes an answer.
    int64_t result = -1;
    SendThreadMessage(m_uiThread, WM_TOOL_ASK_AGREEMENT, 0, &result, kThreadMessageWaitForever);
    return result;
}

void ToolUi::Quit(int exitCode) {
    std::lock_guard lock(m_loopMutex);
    if (m_loop != nullptr) {
        m_loop->Quit(exitCode);
    }
}

void ToolUi::DetachLoop() {
    std::lock_guard lock(m_loopMutex);
    m_loop = nullptr;
}
