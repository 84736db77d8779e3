/*
 * Builds and runs the two-button dialog. CreateControls places the message and both buttons from
 * their layouts. MakeButton gives each button its style, text, font, size and place against the
 * client size. Paint draws the picture scaled into its layout rect. Each click runs its own
 * callback, then ends the dialog with IDYES or IDNO. OnDestroy clears the control pointers, which
 * the window owns.
 */
#include "CDlgTwoBtn.h"

#include <QPainter>

#include "CColorStatic.h"
#include "CDialogWindow.h"
#include "os/DebugSink.h"

CDlgTwoBtn::CDlgTwoBtn() : CBaseDialog(kTemplateId) { SetToolWindow(true); }

// Only the width changes; each button keeps its own height, offset and third layout field.
void CDlgTwoBtn::SetButtonWidth(int width) {
    m_leftLayout.size.setWidth(width);
    m_rightLayout.size.setWidth(width);
}

QRect CDlgTwoBtn::PictureRect() const {
    // Without a window there is no client size to place against, so the rect is empty.
    if (!Window()) return {};
    return QRect(m_pictureLayout.Place(Size()), m_pictureLayout.size);
}

void CDlgTwoBtn::CreateControls(QWidget* window) {
    m_messageStatic = CreateMessageStatic(window, m_message, m_messageLayout);

    m_right = MakeButton(window, kRightId, m_rightText, m_rightStyle, m_rightLayout);
    m_left = MakeButton(window, kLeftId, m_leftText, m_leftStyle, m_leftLayout);
    // Both lambdas use the window as context, so they disconnect when the window is destroyed.
    QObject::connect(m_left, &QAbstractButton::clicked, window, [this] {
        os::DebugOutput("LButton clicked\n");
        if (m_onLeft) m_onLeft();
        EndDialog(IDYES);
    });
    QObject::connect(m_right, &QAbstractButton::clicked, window, [this] {
        os::DebugOutput("RButton clicked\n");
        if (m_onRight) m_onRight();
        EndDialog(IDNO);
    });
}

CCustomImageButton* CDlgTwoBtn::MakeButton(QWidget* window, int id, const QString& text,
                                           CCustomImageButton::Preset style, const ElementLayout& layout) {
    auto* button = new CCustomImageButton(id, window);
    button->ApplyStyle(style);
    button->setText(text);
    button->SetFontFace(FontName());
    button->resize(layout.size);
    button->move(layout.Place(window->size()));
    return button;
}

void CDlgTwoBtn::Paint(QPainter& painter) {
    if (m_picture.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(PictureRect(), m_picture);
}

void CDlgTwoBtn::OnDestroy() {
    m_messageStatic = nullptr;
    m_left = nullptr;
    m_right = nullptr;
}
