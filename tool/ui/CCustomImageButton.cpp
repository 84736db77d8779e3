/*
 * A self-painted push button whose look depends on its state, checked in this order: disabled,
 * pressed, hover, then normal. Each state has its own font, text colour and optional edge, middle
 * and icon images. The presets overwrite fonts, colours, border and corner radius in one step.
 * Enter and leave events keep the hover flag. paintEvent composes the fill, images, hover overlay,
 * the centred icon and text group, and the border into one pixmap, then copies it once.
 */
#include "CCustomImageButton.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "UiResources.h"

CCustomImageButton::CCustomImageButton(int controlId, QWidget* parent)
    : QAbstractButton(parent), m_controlId(controlId) {
    // Every state starts with the same regular 15-pixel face and black text; only the disabled
    // text colour differs.
    for (StateLook& look : m_looks) {
        look.font = UiResources::MakeFont(QStringLiteral("Arial"), 15, 400);
        look.textColor = Qt::black;
    }
    Look(State::Disabled).textColor = QColor::fromRgb(kDefaultDisabledText);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
}

CCustomImageButton::State CCustomImageButton::CurrentState() const {
    if (!isEnabled()) return State::Disabled;
    // isDown() is true only while the press started here and the grabbed mouse is still inside.
    if (isDown()) return State::Pressed;
    // Hover ranks below pressed, so a pressed button under the cursor shows the pressed look.
    if (m_hover) return State::Hover;
    return State::Normal;
}

void CCustomImageButton::SetPrimaryStyle() { ApplyPreset(0xFFFFFF, 0x157EFB, 0x1372E2, 0x156FDB); }

void CCustomImageButton::SetSecondaryStyle() { ApplyPreset(0x666666, 0xFCFCFC, 0xFFFFFF, 0xECECEC); }

void CCustomImageButton::ApplyStyle(Preset preset) {
    if (preset == Preset::Primary) SetPrimaryStyle();
    if (preset == Preset::Secondary) SetSecondaryStyle();
}

void CCustomImageButton::ApplyPreset(QRgb text, QRgb fill, QRgb secondFill, QRgb border) {
    // All four fonts change, but only three text colours; the disabled colour stays as it was.
    for (StateLook& look : m_looks) look.font = UiResources::MakeFont(QStringLiteral("Arial"), 18, 600);
    Look(State::Normal).textColor = QColor::fromRgb(text);
    Look(State::Hover).textColor = QColor::fromRgb(text);
    Look(State::Pressed).textColor = QColor::fromRgb(text);
    m_fill = QColor::fromRgb(fill);
    // The second fill and the border are switched on, so presets show a hover overlay and a frame.
    SetSecondFill(QColor::fromRgb(secondFill), true);
    SetBorder(QColor::fromRgb(border), true);
    m_radius = 0;
    update();
}

void CCustomImageButton::SetFontFace(const QString& face) {
    for (StateLook& look : m_looks) look.font.setFamily(face);
    update();
}

void CCustomImageButton::enterEvent(QEnterEvent* event) {
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CCustomImageButton::leaveEvent(QEvent* event) {
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CCustomImageButton::paintEvent(QPaintEvent*) {
    const State state = CurrentState();
    const StateLook& look = m_looks[static_cast<int>(state)];
    const QRect client = rect();
    // Painted into an image first and copied once, so the button never flickers.
    QPixmap canvas(client.size() * devicePixelRatioF());
    canvas.setDevicePixelRatio(devicePixelRatioF());
    {
        QPainter p(&canvas);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.fillRect(client, m_background);
        // A non-zero radius fills a rounded path with antialiasing, which leaves the background
        // colour in the corners.
        if (m_radius != 0) {
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(client), m_radius, m_radius);
            p.fillPath(path, m_fill);
            p.setRenderHint(QPainter::Antialiasing, false);
        } else {
            p.fillRect(client, m_fill);
        }

        int leftWidth = 0;
        if (!look.left.isNull()) {
            // Edge images are drawn at their own size, shrunk to the client when they are larger.
            const QRect r(0, 0, std::min(look.left.width(), client.width()),
                          std::min(look.left.height(), client.height()));
            p.drawPixmap(r, look.left);
            leftWidth = r.width();
        }
        int rightWidth = 0;
        if (!look.right.isNull()) {
            rightWidth = std::min(look.right.width(), client.width());
            p.drawPixmap(QRect(client.width() - rightWidth, 0, rightWidth,
                               std::min(look.right.height(), client.height())),
                         look.right);
        }
        // The middle image is stretched over the width left between the edges; it is skipped when
        // the edges leave no width.
        if (!look.middle.isNull() && client.width() - leftWidth - rightWidth > 0) {
            p.drawPixmap(QRect(leftWidth, 0, client.width() - leftWidth - rightWidth, client.height()),
                         look.middle);
        }
        // The second fill is painted over the images only in the hover state.
        if (state == State::Hover && m_secondFillOn) p.fillRect(client, m_secondFill);

        // Icon, text and icon form one group, centred horizontally and vertically.
        constexpr int kGap = 2;
        const QFontMetrics metrics(look.font);
        const int textWidth = metrics.horizontalAdvance(text());
        int groupWidth = textWidth;
        if (!look.iconLeft.isNull()) groupWidth += look.iconLeft.width() + kGap;
        if (!look.iconRight.isNull()) groupWidth += look.iconRight.width() + kGap;
        // Example: a width of 120, text 60 wide and a 16-pixel left icon give a 78-pixel group
        // starting at x 21; the text then starts at x 39.
        int x = (client.width() - groupWidth) / 2;
        if (!look.iconLeft.isNull()) {
            p.drawPixmap(x, (client.height() - look.iconLeft.height()) / 2, look.iconLeft);
            x += look.iconLeft.width() + kGap;
        }
        p.setFont(look.font);
        p.setPen(look.textColor);
        p.drawText(QRect(x, 0, textWidth, client.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        x += textWidth + kGap;
        if (!look.iconRight.isNull()) {
            p.drawPixmap(x, (client.height() - look.iconRight.height()) / 2, look.iconRight);
        }
        if (m_borderOn) {
            p.setPen(m_border);
            p.setBrush(Qt::NoBrush);
            // The rectangle is inset by one pixel on the right and bottom so the outline falls
            // inside the widget.
            p.drawRect(client.adjusted(0, 0, -1, -1));
        }
    }
    QPainter(this).drawPixmap(0, 0, canvas);
}
