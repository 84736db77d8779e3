/*
 * Owns the tool's five dialogs and shows them when thread messages ask for them. Texts come from
 * the locale strings. InitDialogs applies them at once on the UI thread, or hands them over
 * through a mutex-guarded slot that a queued call or the next message applies. PreTranslateMessage
 * maps each tool message to a dialog and a modal flag, and Show opens it. SetProgress queues bar
 * moves onto the UI thread. Both result dialogs report their end through the finish callback.
 */
#include "CUIManager.h"

#include <QMetaObject>

#include "SkeinConfiguration.h"
#include "UiResources.h"
#include "os/DebugSink.h"

namespace {

// Converts the wide-string text stored under `key` into a QString.
QString Text(const LocaleStrings& strings, const char* key) {
    return QString::fromStdWString(strings.GetText(key));
}

}  // namespace

// The UI thread is taken to be the thread that constructs the manager. m_context is created on
// that thread too, so queued calls on it run there.
CUIManager::CUIManager(LocaleStrings& strings) : m_strings(strings), m_uiThread(std::this_thread::get_id()) {
    // The loading dialog keeps its own settings; it gets the common look and its animation.
    m_loading.SetBorderless(true);
    m_loading.SetGifResource(UiResources::kLoadingGif);
    m_loading.TitleBar().visible = true;
    m_loading.TitleBar().showClose = false;
}

CUIManager::~CUIManager() { DestroyWindows(); }

void CUIManager::SetFinishCallback(std::function<void()> finish) { m_finish = std::move(finish); }

CUIManager::Texts CUIManager::ReadTexts() const {
    Texts texts;
    texts.font = Text(m_strings, "font");
    texts.title = QString::fromStdWString(SkeinConfiguration::GetAppTitleName());
    texts.agreementMessage = Text(m_strings, "skein_send_log_alert");
    texts.agreementLeft = Text(m_strings, "setting_log_send_button");
    texts.agreementRight = Text(m_strings, "cancel btn title");
    texts.progressCancel = Text(m_strings, "btn_cancel");
    texts.progressDone = Text(m_strings, "btn_done");
    texts.successMessage = Text(m_strings, "setting_log_send_confirm_alert_success");
    texts.failMessage = Text(m_strings, "setting_log_send_confirm_alert_fail");
    texts.ok = Text(m_strings, "SYNC_alert_ok");
    return texts;
}

void CUIManager::InitDialogs() {
    // Texts are read on the calling thread either way; only applying them has to happen on the UI
    // thread, where the dialogs live.
    Texts texts = ReadTexts();
    if (std::this_thread::get_id() == m_uiThread) {
        Configure(texts);
        return;
    }
    {
        std::lock_guard lock(m_pendingMutex);
        // A later call overwrites texts that were not yet applied, so only the newest set is
        // configured.
        m_pending = std::move(texts);
    }
    // Queuing on m_context makes ApplyPendingTexts run in the UI thread's event loop.
    QMetaObject::invokeMethod(
        &m_context, [this] { ApplyPendingTexts(); }, Qt::QueuedConnection);
}

void CUIManager::ApplyPendingTexts() {
    std::optional<Texts> texts;
    {
        std::lock_guard lock(m_pendingMutex);
        // Swapping empties the slot. Of the queued call and PreTranslateMessage, whichever runs
        // first applies the texts, and the other finds nothing. Configure runs outside the lock.
        texts.swap(m_pending);
    }
    if (texts) Configure(*texts);
}

void CUIManager::ApplyCommon(CBaseDialog& dialog, const Texts& texts) {
    dialog.SetFontName(texts.font);
    dialog.SetBackgroundColor(QColor::fromRgb(0xFFFFFF));
    dialog.SetBorderless(true);
    dialog.TitleBar().visible = true;
    dialog.TitleBar().title = texts.title;
    dialog.TitleBar().fontFace = texts.font;
}

void CUIManager::ConfigureResult(CDlgOneBtn& dialog, const Texts& texts, const QString& message) {
    dialog.SetPicture(UiResources::LoadPng(UiResources::kPicture));
    dialog.SetMessage(message);
    dialog.SetButtonText(texts.ok);
    ApplyCommon(dialog, texts);
    dialog.SetSize(320, 210);
    dialog.SetButtonStyle(CCustomImageButton::Preset::Primary);
    // This leaves 30 pixels on each side of the 320-wide dialog: 320 - 60 = 260.
    dialog.SetButtonWidth(320 - 2 * 30);
    // A click and a close end the result dialog the same way.
    dialog.SetClickCallback([this] { OnResultDialogEnd(); });
    dialog.SetCloseCallback([this] { OnResultDialogEnd(); });
}

void CUIManager::Configure(const Texts& texts) {
    // Qt scales per monitor on its own; there is no thread DPI context to set.
    os::DebugOutput("[CUIManager] - Init Complete dialog\n");
    ConfigureResult(m_complete, texts, texts.successMessage);

    os::DebugOutput("[CUIManager] - Init Fail dialog\n");
    ConfigureResult(m_fail, texts, texts.failMessage);

    os::DebugOutput("[CUIManager] - Init User agreement dialog\n");
    m_agreement.SetPicture(UiResources::LoadPng(UiResources::kPicture));
    m_agreement.SetMessage(texts.agreementMessage);
    m_agreement.SetLeftText(texts.agreementLeft);
    m_agreement.SetRightText(texts.agreementRight);
    ApplyCommon(m_agreement, texts);
    m_agreement.SetSize(420, 300);
    m_agreement.SetLeftStyle(CCustomImageButton::Preset::Primary);
    m_agreement.SetRightStyle(CCustomImageButton::Preset::Secondary);
    // (420 - 60 - 10) / 2 = 175: two equal buttons with a 10-pixel gap inside 30-pixel margins,
    // matching the 175 widths in the layouts below.
    m_agreement.SetButtonWidth((420 - 2 * 30 - 10) / 2);
    m_agreement.TitleBar().showClose = false;
    m_agreement.SetMinimiseInsteadOfClose(true);
    m_agreement.PictureLayout() = {{25, 25}, {0, -90}, {}};
    m_agreement.MessageLayout() = {{380, 150}, {0, 20}, {}};
    m_agreement.LeftLayout() = {{175, 40}, {-35, 100}, QPointF(0.25, 0.5)};
    m_agreement.RightLayout() = {{175, 40}, {35, 100}, QPointF(0.75, 0.5)};

    os::DebugOutput("[CUIManager] - Init Progress bar dialog\n");
    m_progress.SetPicture(UiResources::LoadPng(UiResources::kPicture));
    m_progress.SetButtonTexts(texts.progressCancel, texts.progressDone);
    ApplyCommon(m_progress, texts);
    m_progress.SetSize(300, 250);
    m_progress.SetShowButton(false);
    // Both callbacks post to the UI thread instead of acting inline, so the follow-up goes through
    // the message loop like any other tool message.
    m_progress.SetCancelCallback([this] { PostThreadMessage(m_uiThread, WM_TOOL_CANCEL_UPLOAD, 0, 0); });
    // A nonzero lParam makes PreTranslateMessage show the complete dialog modally.
    m_progress.SetDoneCallback([this] { PostThreadMessage(m_uiThread, WM_TOOL_SHOW_COMPLETE, 1, 1); });
    m_progress.TitleBar().showMinimise = true;
    m_progress.TitleBar().showClose = true;
    m_progress.SetMinimiseInsteadOfClose(true);
    m_progress.SetCloseAtFull(true);
    m_progress.PictureLayout() = {{25, 25}, {0, -60}, {}};
    m_progress.LabelLayout() = {{100, 50}, {0, 80}, {}};
    m_progress.BarLayout() = {{200, 10}, {0, 40}, {}};
    m_progress.ButtonLayout() = {CDlgProgressBar::kTemplateButtonSize, {0, 70}, {}};

    // The loading dialog keeps the look set in the constructor and takes only the font and the
    // title.
    m_loading.SetFontName(texts.font);
    m_loading.TitleBar().title = texts.title;
    m_loading.TitleBar().fontFace = texts.font;
}

void CUIManager::OnResultDialogEnd() {
    SetIdle(true);
    if (m_finish) m_finish();
}

bool CUIManager::PreTranslateMessage(const ThreadMessage& message) {
    // Texts posted from another thread are applied before any dialog is shown, even if the queued
    // call has not run yet.
    ApplyPendingTexts();
    // lParam selects modal display. For WM_TOOL_SHOW_PROGRESS, a nonzero wParam also turns
    // keep-open on.
    const bool modal = message.lParam != 0;
    switch (message.message) {
        case WM_TOOL_SHOW_PROGRESS:
            m_progress.SetKeepOpen(message.wParam != 0);
            Show(m_progress, modal);
            break;
        case WM_TOOL_SHOW_LOADING:
            Show(m_loading, modal);
            break;
        case WM_TOOL_SHOW_FAIL:
            Show(m_fail, modal);
            break;
        case WM_TOOL_SHOW_COMPLETE:
            Show(m_complete, modal);
            break;
        case WM_TOOL_ASK_AGREEMENT:
            // Only a sent message carries the record the answer goes back through.
            if (message.reply) {
                // DoModal blocks here until the user answers. Its result, for example IDYES from
                // the left button, goes back to the waiting sender.
                const int result = m_agreement.DoModal();
                message.reply->Reply(result);
            }
            break;
        default:
            break;
    }
    // The return is always false, so every later filter also sees each message.
    return false;
}

void CUIManager::Show(CBaseDialog& dialog, bool modal) {
    if (modal) {
        dialog.DoModal();
    } else if (!dialog.IsWindow() && dialog.Create()) {
        dialog.ShowWindow();
    }
}

void CUIManager::SetProgress(int percent, int stepMs) {
    QMetaObject::invokeMethod(
        &m_context,
        [this, percent, stepMs] {
            // This runs on the UI thread. No window or an unchanged value makes the request do
            // nothing. Example: SetProgress(100, 0) sets the bar at once, and with close-at-full
            // set, the full bar then calls Close(true).
            if (!m_progress.IsWindow() || m_progress.Value() == percent) return;
            m_progress.AnimateTo(percent, stepMs);
        },
        Qt::QueuedConnection);
}

void CUIManager::CloseAll() {
    m_complete.Close(true);
    m_fail.Close(true);
    m_agreement.Close(true);
    m_loading.Close(true);
    m_progress.Close(true);
}

void CUIManager::DestroyWindows() {
    // The destructor calls this, so no dialog window outlives the manager that owns its dialog
    // object.
    m_complete.DestroyWindow();
    m_fail.DestroyWindow();
    m_agreement.DestroyWindow();
    m_loading.DestroyWindow();
    m_progress.DestroyWindow();
}
