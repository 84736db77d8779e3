#pragma once

#include <cstdint>

// The tool core's view of its user interface: the UI manager's flags and setters, and the thread
// messages to the UI thread. The program binds it to the dialogs; the core never touches a window.
// Every method may be called from any thread.
class IToolUi {
public:
    virtual ~IToolUi() = default;

    // The idle flag: true while no collection runs.
    virtual void SetIdle(bool idle) = 0;
    virtual bool IsIdle() const = 0;
    // Moves the progress dialog to `percent`: at once when `stepMs` is 0, else one percent per step.
    virtual void SetProgress(int percent, int stepMs) = 0;
    // Closes the progress dialog (forced), which requests a cancel of the upload.
    virtual void CloseProgress() = 0;
    // Closes every dialog (forced).
    virtual void CloseAll() = 0;
    // Selects the interface language and rebuilds the dialogs' texts.
    virtual void SelectLanguage(int32_t languageId) = 0;
    // Posts a thread message to the UI thread. False when it cannot be delivered.
    virtual bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Asks the consent question on the UI thread and blocks until it is answered: 6 yes, 7 no, 2 closed
    // without an answer, -1 when the question could not be asked.
    virtual int64_t AskAgreement() = 0;
    // Ends the UI thread's message loop with `exitCode`.
    virtual void Quit(int exitCode) = 0;
};
