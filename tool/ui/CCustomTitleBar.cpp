/*
 * Lays out a title bar as a child across the top of a dialog, driven by its settings. It holds an
 * optional title text and optional close and minimise buttons near the right edge. Each button
 * click forwards to the callback the dialog supplied. The buttons and the title share the bar's
 * background, which paintEvent fills.
 */
#include "CCustomTitleBar.h"

#include <QPainter>
#include <algorithm>

#include "CColorStatic.h"
#include "CCustomImageButton.h"
#include "UiResources.h"

CCustomTitleBar::CCustomTitleBar(const Settings& settings, QWidget* dialog, std::function<void()> onClose,
                                 std::function<void()> onMinimise)
    : QWidget(dialog), m_background(settings.background) {
    const int w = dialog->width();
    const int h = dialog->height();
    setGeometry(0, 0, w, kHeight);
    constexpr int kButton = 20;
    if (settings.showTitle) {
        m_title = new CColorStatic(CColorStatic::Align::Left, this);
        m_title->SetTextColor(Qt::black);
        m_title->SetBackgroundColor(settings.background);
        m_title->SetFontHeight(15);
        m_title->SetBold(false);
        m_title->SetFontFace(settings.fontFace);
        m_title->SetText(settings.title);
        // The title leaves 40 pixels on the right for the buttons; in a 390-pixel dialog it is 350
        // wide.
        m_title->setGeometry(5, 5, std::max(0, w - 40), std::min(50, h));
    }
    if (settings.showClose) {
        m_close = MakeButton(kCloseId, UiResources::kCloseNormal, UiResources::kCloseHover);
        // Close sits 25 pixels from the right edge and minimise 50, so in a 390-pixel dialog they
        // start at x 365 and x 340.
        m_close->setGeometry(w - 25, 2, std::min(kButton, w), std::min(kButton, h));
        // The callback is copied into the lambda and checked first, so an empty std::function does
        // nothing.
        QObject::connect(m_close, &QAbstractButton::clicked, this, [onClose] {
            if (onClose) onClose();
        });
    }
    if (settings.showMinimise) {
        m_minimise = MakeButton(kMinimiseId, UiResources::kMinimiseNormal, UiResources::kMinimiseHover);
        m_minimise->setGeometry(w - 50, 2, std::min(kButton, w), std::min(kButton, h));
        QObject::connect(m_minimise, &QAbstractButton::clicked, this, [onMinimise] {
            if (onMinimise) onMinimise();
        });
    }
    setVisible(settings.visible);
}

CCustomImageButton* CCustomTitleBar::MakeButton(int id, int normalImage, int hoverImage) {
    auto* button = new CCustomImageButton(id, this);
    button->SetBackgroundColor(m_background);
    button->SetFillColor(m_background);
    // Only the normal and hover states have pictures; a pressed button shows the plain fill.
    button->Look(CCustomImageButton::State::Normal).left = UiResources::LoadPng(normalImage);
    button->Look(CCustomImageButton::State::Hover).left = UiResources::LoadPng(hoverImage);
    // NoFocus keeps the buttons from taking keyboard focus from the dialog's controls.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

void CCustomTitleBar::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), m_background); }
