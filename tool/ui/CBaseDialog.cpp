/*
 * Builds, runs and tears down a dialog's window from its stored settings. BuildWindow creates the
 * CDialogWindow, sets its flags and position, and lets the derived class add controls. DoModal
 * then blocks in exec, while Create leaves the window modeless. Every ending reaches DropWindow,
 * which runs OnDestroy, stops the timers and deletes the window. Close requests are posted through
 * m_context to HandleCloseMessage, which either minimises the window or calls OnClose.
 */
#include "CBaseDialog.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <cmath>
#include <cstdlib>

#include "CColorStatic.h"
#include "CDialogWindow.h"
#include "os/DebugSink.h"

// Free space is the absolute size difference, so it is never negative. Example: a 390x300 client
// and a 200x40 size with no fraction give free space (190, 260) and top-left (95, 130), and then
// the offset is added.
QPoint ElementLayout::Place(QSize client) const {
    const int freeX = std::abs(client.width() - size.width());
    const int freeY = std::abs(client.height() - size.height());
    QPoint topLeft;
    if (fraction) {
        topLeft = QPoint(static_cast<int>(freeX * fraction->x()), static_cast<int>(freeY * fraction->y()));
    } else {
        topLeft = QPoint(freeX / 2, freeY / 2);
    }
    return topLeft + offset;
}

CBaseDialog::CBaseDialog(int templateId) : m_templateId(templateId) {}

CBaseDialog::~CBaseDialog() {
    // Windows left at exit go with their dialog; nothing may call back into a half-destroyed object.
    if (m_window) {
        m_window->hide();
        delete m_window;
        m_window = nullptr;
    }
}

void CBaseDialog::BuildWindow() {
    os::DebugOutput("Init dialog\n");
    m_window = new CDialogWindow(*this);
    m_window->setWindowTitle(m_caption);

    // The tool-window flag is kept as a setting only: on Linux desktops a minimised window without a
    // taskbar entry cannot be brought back, and these dialogs minimise instead of closing.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (m_borderless) {
        flags |= Qt::FramelessWindowHint;
    } else {
        if (m_captionOn) flags |= Qt::WindowTitleHint;
        if (m_systemMenu) flags |= Qt::WindowSystemMenuHint;
        if (m_minimiseBox) flags |= Qt::WindowMinimizeButtonHint;
    }
    m_window->setWindowFlags(flags);

    m_window->setGeometry(m_x, m_y, m_width, m_height);
    if (m_centre) {
        // The screen under the cursor comes first, then the primary one; with neither, the window
        // stays at m_x, m_y.
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect work = screen->availableGeometry();
            // Example: an available area at (0, 0) sized 1920x1040 and a 390x300 dialog put the
            // window at (765, 370).
            m_window->move(work.x() + (work.width() - m_width) / 2,
                           work.y() + (work.height() - m_height) / 2);
        }
    }

    CreateControls(m_window);

    if (m_borderless) {
        // The bar is created after the controls, so as the later child it sits above them across
        // the top.
        m_titleBarWidget = new CCustomTitleBar(
            m_titleBar, m_window, [this] { HandleCloseMessage(false); },
            [this] {
                if (m_window) m_window->showMinimized();
            });
    }
    // This must follow window creation, since SetTimer does nothing without a window; zero means
    // no auto-close.
    if (m_autoCloseMs != 0) SetTimer(kAutoCloseTimer, m_autoCloseMs);
}

int CBaseDialog::DoModal() {
    if (m_window) return IDCANCEL;
    m_modal = true;
    BuildWindow();
    m_window->setWindowModality(Qt::ApplicationModal);
    m_window->raise();
    m_window->activateWindow();
    // While this is set, EndDialog and DestroyWindow call done() instead of deleting the window
    // under the running loop.
    m_inModalLoop = true;
    const int result = m_window->exec();
    m_inModalLoop = false;
    DropWindow(true);
    return result;
}

bool CBaseDialog::Create() {
    if (m_window) return false;
    m_modal = false;
    BuildWindow();
    return true;
}

void CBaseDialog::ShowWindow() {
    if (!m_window) return;
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

void CBaseDialog::DestroyWindow() {
    if (!m_window) return;
    if (m_inModalLoop) {
        // The modal loop returns and DoModal takes the window down.
        m_window->done(IDCANCEL);
        return;
    }
    DropWindow(true);
}

// OnDestroy runs while the controls still exist. The timers stop before deletion, so no OnTimer
// arrives mid-teardown. m_window is cleared first, so re-entrant calls find no window.
void CBaseDialog::DropWindow(bool immediately) {
    if (!m_window) return;
    os::DebugOutput("Destroy dialog\n");
    OnDestroy();
    for (auto& [id, timer] : m_timers) timer->stop();
    m_timers.clear();
    m_titleBarWidget = nullptr;
    CDialogWindow* window = m_window;
    m_window = nullptr;
    window->hide();
    if (immediately) {
        delete window;
    } else {
        // The window is in the middle of one of its own event handlers (a click that ends it).
        window->deleteLater();
    }
}

// Outside a modal loop, deletion is deferred, since this is reached from the window's own close,
// Escape or button handlers.
void CBaseDialog::EndDialog(int result) {
    if (!m_window) return;
    if (m_inModalLoop) {
        m_window->done(result);
    } else {
        DropWindow(false);
    }
}

// The request is queued on m_context, so the lambda runs later in the event loop of that object's
// thread. The window check is repeated there because the window may be gone by then.
void CBaseDialog::Close(bool force) {
    QMetaObject::invokeMethod(
        &m_context,
        [this, force] {
            if (m_window) HandleCloseMessage(force);
        },
        Qt::QueuedConnection);
}

void CBaseDialog::HandleCloseMessage(bool force) {
    os::DebugOutput("Close dialog\n");
    if (m_minimiseInsteadOfClose && !force) {
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                if (m_window) m_window->showMinimized();
            },
            Qt::QueuedConnection);
        return;
    }
    OnClose();
}

void CBaseDialog::OnClose() {
    RunCloseCallback();
    EndDialog(CloseResult());
}

void CBaseDialog::RunCloseCallback() {
    if (m_closeCallback) m_closeCallback();
}

void CBaseDialog::Paint(QPainter&) {}

// The timer is stopped first, so auto-close fires once. The close is forced, so
// minimise-instead-of-close does not apply.
void CBaseDialog::OnTimer(int timerId) {
    if (timerId == kAutoCloseTimer) {
        KillTimer(kAutoCloseTimer);
        Close(true);
    }
}

void CBaseDialog::SetTimer(int timerId, int milliseconds) {
    if (!m_window) return;
    // operator[] adds a null entry for a new id, so each id gets one timer, created once and
    // restarted by later calls.
    QTimer*& timer = m_timers[timerId];
    if (!timer) {
        timer = new QTimer(m_window);
        QObject::connect(timer, &QTimer::timeout, m_window, [this, timerId] { OnTimer(timerId); });
    }
    timer->start(milliseconds);
}

void CBaseDialog::KillTimer(int timerId) {
    auto it = m_timers.find(timerId);
    if (it != m_timers.end()) it->second->stop();
}

bool CBaseDialog::HasTimer(int timerId) const {
    auto it = m_timers.find(timerId);
    return it != m_timers.end() && it->second->isActive();
}

CColorStatic* CBaseDialog::CreateMessageStatic(QWidget* window, const QString& text,
                                               const ElementLayout& layout) const {
    auto* message = new CColorStatic(CColorStatic::Align::Center, window);
    message->SetTextColor(Qt::black);
    message->SetFontHeight(15);
    message->SetBold(false);
    message->SetBackgroundColor(BackgroundColor());
    message->SetFontFace(FontName());
    message->SetText(text);
    message->setGeometry(QRect(layout.Place(window->size()), layout.size));
    return message;
}
