#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "CDlgLoading.h"
#include "CDlgOneBtn.h"
#include "CDlgProgressBar.h"
#include "CDlgTwoBtn.h"
#include "CMessageFilter.h"
#include "LocaleStrings.h"
#include "ToolMessage.h"

// Owns the tool's dialogs (completion, failure, consent, loading, progress) and the idle flag, and
// turns the UI thread's dialog messages (ToolMessage.h) into dialogs:
//   WM_TOOL_SHOW_PROGRESS  (wParam keep-open flag, lParam modal flag)
//   WM_TOOL_SHOW_LOADING   (lParam modal flag)
//   WM_TOOL_SHOW_FAIL, WM_TOOL_SHOW_COMPLETE (lParam modal flag)
//   WM_TOOL_ASK_AGREEMENT  (sent with SendThreadMessage; answered 6 agree, 7 refuse, 2 closed)
// A modeless show does nothing while that dialog's window exists.
//
// Thread contract:
//   - Construct, register as a filter, DestroyWindows and destroy on the UI thread (the thread that
//     runs CMessageLoop), while the QApplication exists; PreTranslateMessage runs there.
//   - InitDialogs: any thread. Off the UI thread it reads the texts at once and hands them over; the
//     UI thread applies them before it handles its next thread message.
//   - SetProgress, CloseAll, SetIdle, IsIdle: any thread; window work is posted to the UI thread.
// The texts come from `strings` (not owned; outlives this object).
class CUIManager : public CMessageFilter {
public:
    explicit CUIManager(LocaleStrings& strings = LocaleStrings::Instance());
    ~CUIManager() override;
    CUIManager(const CUIManager&) = delete;
    CUIManager& operator=(const CUIManager&) = delete;

    // What the completion and failure dialogs run (after setting the idle flag) when their button or
    // close button is used: the tool's Finish. UI thread, before the dialogs are shown.
    void SetFinishCallback(std::function<void()> finish);

    void InitDialogs();
    bool PreTranslateMessage(const ThreadMessage& message) override;

    // Moves the progress bar to `percent`: at once with `stepMs` 0, else one percent per tick
    // upwards. Nothing happens when the progress window does not exist or already shows `percent`.
    void SetProgress(int percent, int stepMs);
    // Forced close of every dialog: completion, failure, consent, loading, progress.
    void CloseAll();
    void DestroyWindows();

    void SetIdle(bool idle) { m_idle.store(idle ? 1 : 0); }
    bool IsIdle() const { return m_idle.load() != 0; }

    std::thread::id UiThreadId() const { return m_uiThread; }
    CDlgOneBtn& CompleteDialog() { return m_complete; }
    CDlgOneBtn& FailDialog() { return m_fail; }
    CDlgTwoBtn& AgreementDialog() { return m_agreement; }
    CDlgLoading& LoadingDialog() { return m_loading; }
    CDlgProgressBar& ProgressDialog() { return m_progress; }

private:
    struct Texts {
        QString font;
        QString title;
        QString agreementMessage;
        QString agreementLeft;
        QString agreementRight;
        QString progressCancel;
        QString progressDone;
        QString successMessage;
        QString failMessage;
        QString ok;
    };

    Texts ReadTexts() const;
    void ApplyPendingTexts();
    void Configure(const Texts& texts);
    void ConfigureResult(CDlgOneBtn& dialog, const Texts& texts, const QString& message);
    void ApplyCommon(CBaseDialog& dialog, const Texts& texts);
    void Show(CBaseDialog& dialog, bool modal);
    void OnResultDialogEnd();

    std::atomic<int32_t> m_idle{1};
    CDlgOneBtn m_complete;
    CDlgOneBtn m_fail;
    CDlgTwoBtn m_agreement;
    CDlgLoading m_loading;
    CDlgProgressBar m_progress;

    LocaleStrings& m_strings;  // not owned; outlives this object
    const std::thread::id m_uiThread;
    std::function<void()> m_finish;
    std::mutex m_pendingMutex;
    std::optional<Texts> m_pending;  // texts read off the UI thread, not applied yet
    QObject m_context;               // receives posted work on the UI thread
};
