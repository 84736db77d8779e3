#pragma once

#include <mutex>
#include <thread>

#include "IToolUi.h"

class CMessageLoop;
class CUIManager;

// Binds the tool core to its dialogs: the UI manager's flags and setters, thread messages to the UI
// thread's queue, the consent question as a blocking sent message. Borrows the UI manager and the
// loop; DetachLoop must be called before the loop is destroyed, after which posts fail cleanly and
// the consent question reads "no answer". Every method may be called from any thread.
class ToolUi : public IToolUi {
public:
    ToolUi(CUIManager& uiManager, CMessageLoop& loop);

    void SetIdle(bool idle) override;
    bool IsIdle() const override;
    void SetProgress(int percent, int stepMs) override;
    void CloseProgress() override;
    void CloseAll() override;
    void SelectLanguage(int32_t languageId) override;
    // The quit request also goes straight to the loop: a thread message that arrives while a modal
    // dialog runs its own loop is dropped, and the tool must end all the same.
    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    int64_t AskAgreement() override;
    void Quit(int exitCode) override;

    void DetachLoop();

private:
    CUIManager& m_uiManager;  // not owned; outlives this object
    const std::thread::id m_uiThread;
    std::mutex m_loopMutex;  // guards m_loop
    CMessageLoop* m_loop;    // not owned; null once detached
};
