/*
 * Builds and runs a one-button dialog. CreateControls places the message and the button from their
 * layouts against the client size, and Paint scales the picture into its layout rect. A click on
 * the button runs the click callback, then ends the dialog with IDOK. OnDestroy clears the control
 * pointers because the window owns and deletes the controls.
 */
#include "CDlgOneBtn.h"

#include <QPainter>

#include "CColorStatic.h"
#include "CDialogWindow.h"
#include "os/DebugSink.h"

CDlgOneBtn::CDlgOneBtn() : CBaseDialog(kTemplateId) { SetToolWindow(true); }

QRect CDlgOneBtn::PictureRect() const {
    // Without a window there is no client size to place against, so the rect is empty.
    if (!Window()) return {};
    return QRect(m_pictureLayout.Place(Size()), m_pictureLayout.size);
}

void CDlgOneBtn::CreateControls(QWidget* window) {
    const QSize client = window->size();
    m_messageStatic = CreateMessageStatic(window, m_message, m_messageLayout);

    m_button = new CCustomImageButton(kButtonId, window);
    m_button->ApplyStyle(m_buttonStyle);
    m_button->setText(m_buttonText);
    m_button->SetFontFace(FontName());
    m_button->resize(m_buttonLayout.size);
    m_button->move(m_buttonLayout.Place(client));
    // Using the window as context drops the connection when the window is destroyed.
    QObject::connect(m_button, &QAbstractButton::clicked, window, [this] { OnButton(); });
}

void CDlgOneBtn::OnButton() {
    os::DebugOutput("Button clicked\n");
    if (m_onClick) m_onClick();
    EndDialog(IDOK);
}

void CDlgOneBtn::Paint(QPainter& painter) {
    if (m_picture.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(PictureRect(), m_picture);
}

void CDlgOneBtn::OnDestroy() {
    m_messageStatic = nullptr;
    m_button = nullptr;
}
