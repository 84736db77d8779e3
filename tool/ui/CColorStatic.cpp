/*
 * A text widget that paints its own background and word-wrapped text off screen. Each setter
 * stores a value and schedules a repaint. paintEvent asks VisibleLines for the wrapped lines at
 * the current size and draws them from the top, one line spacing apart, with the font rebuilt from
 * face, height and weight.
 */
#include "CColorStatic.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QTextLayout>
#include <algorithm>

#include "UiResources.h"

CColorStatic::CColorStatic(Align align, QWidget* parent) : QWidget(parent), m_align(align) {}

void CColorStatic::SetText(const QString& text) {
    m_text = text;
    update();
}

void CColorStatic::SetTextColor(QColor color) {
    m_textColor = color;
    update();
}

void CColorStatic::SetBackgroundColor(QColor color) {
    m_background = color;
    update();
}

void CColorStatic::SetFontHeight(int height) {
    m_fontHeight = height;
    update();
}

void CColorStatic::SetBold(bool bold) {
    m_bold = bold;
    update();
}

void CColorStatic::SetFontFace(const QString& face) {
    m_face = face.left(kMaxFaceLength);
    update();
}

QFont CColorStatic::CurrentFont() const {
    return UiResources::MakeFont(m_face, m_fontHeight, m_bold ? 700 : 400);
}

QStringList CColorStatic::VisibleLines() const {
    const QFont font = CurrentFont();
    const QFontMetrics metrics(font);
    const int width = std::max(0, this->width());
    QStringList lines;
    QTextLayout layout(m_text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const int lineSpacing = metrics.lineSpacing();
    int y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // True when a following line would no longer fit. Example: with line spacing 18 and height
        // 50, the line at y 18 gives 18 + 36 > 50, so the second line is the last one.
        const bool lastThatFits = y + 2 * lineSpacing > height();
        // Without more text, a line is drawn as it is even when it is the last that fits.
        const bool moreText = line.textStart() + line.textLength() < m_text.size();
        if (lastThatFits && moreText) {
            // The last line that fits takes the rest of the text, cut with an ellipsis.
            lines << metrics.elidedText(m_text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        // Each line is cut from the source text and trimmed, so spaces left at a wrap point are
        // dropped.
        lines << m_text.mid(line.textStart(), line.textLength()).trimmed();
        y += lineSpacing;
    }
    layout.endLayout();
    return lines;
}

void CColorStatic::paintEvent(QPaintEvent*) {
    // The pixmap is scaled by the device pixel ratio, so text stays sharp on high-density screens
    // and the widget is copied in one draw.
    QPixmap canvas(size() * devicePixelRatioF());
    canvas.setDevicePixelRatio(devicePixelRatioF());
    {
        QPainter p(&canvas);
        p.fillRect(rect(), m_background);
        p.setFont(CurrentFont());
        p.setPen(m_textColor);
        const Qt::Alignment horizontal = m_align == Align::Center  ? Qt::AlignHCenter
                                         : m_align == Align::Right ? Qt::AlignRight
                                                                   : Qt::AlignLeft;
        const int lineSpacing = QFontMetrics(CurrentFont()).lineSpacing();
        int y = 0;
        for (const QString& line : VisibleLines()) {
            p.drawText(QRect(0, y, width(), lineSpacing), horizontal | Qt::AlignTop, line);
            y += lineSpacing;
        }
    }
    QPainter(this).drawPixmap(0, 0, canvas);
}
