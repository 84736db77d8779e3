#pragma once

#include <QColor>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <optional>

#include "CCustomTitleBar.h"

class CColorStatic;
class CDialogWindow;
class QPainter;
class QTimer;
class QWidget;

// Where one element of a dialog goes: sized (w, h), placed centred in the client area or at a
// fraction of the free space, then moved by the offset.
struct ElementLayout {
    QSize size;
    QPoint offset;
    std::optional<QPointF> fraction;  // empty: centred

    // The element's top-left corner in a client area of `client` size.
    QPoint Place(QSize client) const;
};

// The shared dialog template: a dialog object lives for the whole process and keeps its settings;
// its window exists only while shown (created by DoModal or Create, destroyed when the dialog
// ends). Derived dialogs create their controls in each new window and decide what closing means.
//
// Thread rules: everything runs on the UI thread (the thread that constructed the object), except
// Close(), which only posts and may be called from any thread. The window's own loop (DoModal)
// processes Qt events, so posted closes and progress updates reach a modal dialog too.
class CBaseDialog {
public:
    static constexpr int IDOK = 1;
    static constexpr int IDCANCEL = 2;
    static constexpr int IDYES = 6;
    static constexpr int IDNO = 7;
    static constexpr int kAutoCloseTimer = 32769;

    explicit CBaseDialog(int templateId);
    virtual ~CBaseDialog();
    CBaseDialog(const CBaseDialog&) = delete;
    CBaseDialog& operator=(const CBaseDialog&) = delete;

    // Shows the dialog modally and blocks in its own event loop until it ends; returns its result
    // (IDCANCEL when the window exists already).
    int DoModal();
    // Creates the window modelessly (hidden until ShowWindow); false when it exists already.
    bool Create();
    void ShowWindow();
    // Destroys the window if it exists (a modal one ends its loop with IDCANCEL first). Not from
    // inside the dialog's own callbacks; those end the dialog through Close or their button.
    void DestroyWindow();
    bool IsWindow() const { return m_window != nullptr; }
    bool IsModal() const { return m_modal; }
    int TemplateId() const { return m_templateId; }
    // The window while it exists, else null. Not owned by the caller.
    CDialogWindow* Window() const { return m_window; }

    // Asks the window to close, as a posted close message: force bypasses minimise-instead-of-close.
    // Any thread; does nothing when the window does not exist by the time the request is handled.
    void Close(bool force);

    virtual void OnTimer(int timerId);

    // Settings, applied when the next window is created.
    void SetPosition(int x, int y) { m_x = x, m_y = y; }
    void SetSize(int width, int height) { m_width = width, m_height = height; }
    QSize Size() const { return {m_width, m_height}; }
    void SetBackgroundColor(QColor color) { m_background = color; }
    QColor BackgroundColor() const { return m_background; }
    void SetStaticBackgroundColor(QColor color) { m_staticBackground = color; }
    void SetCaption(const QString& caption) { m_caption = caption; }
    void SetCaptionStyle(bool on) { m_captionOn = on; }
    void SetSystemMenu(bool on) { m_systemMenu = on; }
    void SetMinimiseBox(bool on) { m_minimiseBox = on; }
    void SetCentreOnCursorMonitor(bool on) { m_centre = on; }
    void SetBorderless(bool on) { m_borderless = on; }
    void SetToolWindow(bool on) { m_toolWindow = on; }
    void SetMinimiseInsteadOfClose(bool on) { m_minimiseInsteadOfClose = on; }
    void SetCloseCallback(std::function<void()> callback) { m_closeCallback = std::move(callback); }
    void SetAutoCloseTime(int milliseconds) { m_autoCloseMs = milliseconds; }
    void SetFontName(const QString& face) { m_fontName = face; }
    const QString& FontName() const { return m_fontName; }
    CCustomTitleBar::Settings& TitleBar() { return m_titleBar; }
    CCustomTitleBar* TitleBarWidget() const { return m_titleBarWidget; }

protected:
    // Creates the dialog's controls as children of the new window and lays them out.
    virtual void CreateControls(QWidget* window) = 0;
    // Draws what is not a child window (the picture), after the background.
    virtual void Paint(QPainter& painter);
    // The unforced or forced close once minimise-instead-of-close is out of the way: by default the
    // close callback, then the end of the dialog with CloseResult().
    virtual void OnClose();
    virtual int CloseResult() const { return IDCANCEL; }
    // The window is going away: forget the controls and stop what runs.
    virtual void OnDestroy() {}

    // Ends the dialog with `result`: the modal loop returns it, a modeless window is destroyed.
    void EndDialog(int result);
    void SetTimer(int timerId, int milliseconds);
    void KillTimer(int timerId);
    bool HasTimer(int timerId) const;
    void RunCloseCallback();
    const std::function<void()>& CloseCallback() const { return m_closeCallback; }
    QColor StaticBackgroundColor() const { return m_staticBackground; }
    // The dialog's centred black message text (15 px, regular), placed by `layout` in `window`.
    CColorStatic* CreateMessageStatic(QWidget* window, const QString& text,
                                      const ElementLayout& layout) const;

private:
    friend class CDialogWindow;

    void BuildWindow();
    void HandleCloseMessage(bool force);
    void DropWindow(bool immediately);

    const int m_templateId;
    int m_x = 0;
    int m_y = 0;
    int m_width = 390;
    int m_height = 300;
    bool m_modal = false;
    QColor m_background{Qt::white};
    QColor m_staticBackground{Qt::white};
    QString m_caption;
    bool m_captionOn = false;
    bool m_systemMenu = true;
    bool m_minimiseBox = false;
    bool m_centre = true;
    bool m_borderless = false;
    bool m_toolWindow = false;
    bool m_minimiseInsteadOfClose = false;
    std::function<void()> m_closeCallback;
    int m_autoCloseMs = 0;
    QString m_fontName{QStringLiteral("Arial")};
    CCustomTitleBar::Settings m_titleBar;

    CDialogWindow* m_window = nullptr;            // owned; deleted when the dialog ends
    CCustomTitleBar* m_titleBarWidget = nullptr;  // owned by m_window
    std::map<int, QTimer*> m_timers;              // owned by m_window
    bool m_inModalLoop = false;
    // Receives the posted requests on the UI thread.
    QObject m_context;
};
