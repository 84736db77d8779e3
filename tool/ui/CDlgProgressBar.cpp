/*
 * Drives a progress dialog whose bar, percentage label and button are built by CreateControls and
 * forgotten in OnDestroy. SetValue moves the bar, works out whether it is full, and updates the
 * label and the button text. AnimateTo and OnTimer feed SetValue one percent per tick. The done
 * flag then decides what the button and a close do: end with IDOK and run the done callback, or
 * end with IDCANCEL, or stay open, and run the cancel callback.
 */
#include "CDlgProgressBar.h"

#include <QPainter>
#include <cmath>
#include <limits>

#include "CColorStatic.h"
#include "CCustomImageButton.h"
#include "CDialogWindow.h"
#include "CMultiProgress.h"
#include "UiResources.h"
#include "os/DebugSink.h"

CDlgProgressBar::CDlgProgressBar() : CBaseDialog(kTemplateId) { SetToolWindow(true); }

void CDlgProgressBar::SetButtonTexts(const QString& running, const QString& done) {
    m_runningText = running;
    m_doneText = done;
}

QRect CDlgProgressBar::PictureRect() const {
    if (!Window()) return {};
    return QRect(m_pictureLayout.Place(Size()), m_pictureLayout.size);
}

int CDlgProgressBar::Value() const { return m_bar ? m_bar->First() : -1; }

void CDlgProgressBar::CreateControls(QWidget* window) {
    const QSize client = window->size();
    // Each new window starts not done, which matches a fresh bar at 0 and the "0%" label.
    m_done = false;
    m_label = new CColorStatic(CColorStatic::Align::Center, window);
    m_label->SetFontHeight(20);
    m_label->SetBold(true);
    m_label->SetTextColor(QColor::fromRgb(0x157EFB));
    m_label->SetBackgroundColor(StaticBackgroundColor());
    m_label->SetFontFace(FontName());
    m_label->SetText(QStringLiteral("0%"));
    m_label->setGeometry(QRect(m_labelLayout.Place(client), m_labelLayout.size));

    m_bar = new CMultiProgress(UiResources::LoadPng(UiResources::kBarTrack),
                               UiResources::LoadPng(UiResources::kBarFirst),
                               UiResources::LoadPng(UiResources::kBarSecond), window);
    m_bar->setGeometry(QRect(m_barLayout.Place(client), m_barLayout.size));

    m_button = new CCustomImageButton(kButtonId, window);
    m_button->SetPrimaryStyle();
    m_button->setText(m_runningText);
    m_button->SetFontFace(FontName());
    // The template decides the button's size; only its place follows the layout.
    m_button->resize(kTemplateButtonSize);
    // A copy of the layout carrying the template size lets Place position the button at its real
    // size without changing m_buttonLayout.
    ElementLayout buttonPlace = m_buttonLayout;
    buttonPlace.size = kTemplateButtonSize;
    m_button->move(buttonPlace.Place(client));
    m_button->setVisible(m_showButton);
    QObject::connect(m_button, &QAbstractButton::clicked, window, [this] { OnButton(); });
}

void CDlgProgressBar::SetValue(int percent) {
    // A null bar means no window exists. An unchanged value returns early, so the label and the
    // button are left alone.
    if (!m_bar || m_bar->First() == percent) return;
    m_bar->SetFirst(percent);
    // Fraction is clamped to 1, so any value of 100 or more counts as done: SetValue(150) gives
    // Fraction 1.0, done, and a label of "100%". A value of 0 or below gives "0%".
    m_done = std::abs(m_bar->Fraction() - 1.0) < std::numeric_limits<double>::epsilon();
    m_button->setText(m_done ? m_doneText : m_runningText);
    m_label->SetText(QStringLiteral("%1%").arg(static_cast<int>(m_bar->Fraction() * 100)));
    m_button->update();
    // Close(true) is called only after the texts and the label have been updated for the full bar.
    if (m_done && m_closeAtFull) Close(true);
}

void CDlgProgressBar::AnimateTo(int percent, int stepMs) {
    if (!m_bar || m_bar->First() == percent) return;
    // Killing the timer first lets the new target take over from any animation still running.
    KillTimer(kAnimationTimer);
    if (stepMs == 0) {
        SetValue(percent);
        return;
    }
    m_target = percent;
    m_direction = percent > m_bar->First() ? 1 : -1;
    SetTimer(kAnimationTimer, stepMs);
}

void CDlgProgressBar::OnTimer(int timerId) {
    if (timerId != kAnimationTimer) return CBaseDialog::OnTimer(timerId);
    os::DebugOutput("Timer\n");
    // Only rising moves step; a target below the bar ends the animation where it is.
    if (m_bar && m_bar->First() < m_target) {
        // Example: at 40 with target 43 and a 20 ms step, the ticks set 41, 42 and 43, and the
        // next tick finds the bar at the target and kills the timer.
        SetValue(m_bar->First() + m_direction);
    } else {
        KillTimer(kAnimationTimer);
    }
}

void CDlgProgressBar::OnButton() {
    os::DebugOutput("Button clicked\n");
    if (m_done) {
        EndDialog(IDOK);
        if (m_onDone) m_onDone();
    } else if (!m_keepOpen) {
        EndDialog(IDCANCEL);
        if (m_onCancel) m_onCancel();
    } else if (m_onCancel) {
        m_onCancel();
    }
}

void CDlgProgressBar::OnClose() {
    // Without a close callback, a close behaves exactly like the button. With one, that callback
    // replaces the done and cancel callbacks, and the result still follows the done flag.
    if (!CloseCallback()) return OnButton();
    RunCloseCallback();
    EndDialog(m_done ? IDOK : IDCANCEL);
}

void CDlgProgressBar::Paint(QPainter& painter) {
    if (m_picture.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(PictureRect(), m_picture);
}

// Clearing the pointers lets SetValue, AnimateTo and Value see that the window is gone.
void CDlgProgressBar::OnDestroy() {
    m_label = nullptr;
    m_bar = nullptr;
    m_button = nullptr;
}
