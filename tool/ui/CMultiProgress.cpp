/*
 * Draws a two-part progress bar. SetFirst and SetSecond store a value and call Recompute, which
 * refreshes the clamped fraction and schedules a repaint. paintEvent asks FilledWidths how many
 * pixels each part gets, then stretches the track and the part images over those rects on an
 * offscreen canvas.
 */
#include "CMultiProgress.h"

#include <QPainter>
#include <algorithm>
#include <utility>

CMultiProgress::CMultiProgress(QPixmap track, QPixmap first, QPixmap second, QWidget* parent)
    : QWidget(parent),
      m_track(std::move(track)),
      m_firstImage(std::move(first)),
      m_secondImage(std::move(second)) {}

void CMultiProgress::SetFirst(int value) {
    m_first = value;
    Recompute();
}

void CMultiProgress::SetSecond(int value) {
    m_second = value;
    Recompute();
}

void CMultiProgress::Recompute() {
    const int sum = m_first + m_second;
    m_fraction = sum > 0 ? std::min(static_cast<double>(sum) / kMaximum, 1.0) : 0.0;
    update();
}

std::pair<int, int> CMultiProgress::FilledWidths(int width) const {
    const int sum = m_first + m_second;
    if (sum <= 0) return {0, 0};
    // The 64-bit product keeps width times sum from overflowing. Example: width 300, first 40 and
    // second 20 give sum 60, filled 180, first 120 and second 60.
    const int filled = static_cast<int>(static_cast<long long>(width) * std::min(sum, kMaximum) / kMaximum);
    // A negative second value cannot widen the first piece beyond the filled part.
    const int first =
        std::clamp(static_cast<int>(static_cast<long long>(filled) * std::max(m_first, 0) / sum), 0, filled);
    return {first, filled - first};
}

void CMultiProgress::paintEvent(QPaintEvent*) {
    // The canvas is sized in device pixels so stretched images stay sharp on scaled screens. The
    // inner scope ends its painter before the canvas is drawn onto the widget.
    QPixmap canvas(size() * devicePixelRatioF());
    canvas.setDevicePixelRatio(devicePixelRatioF());
    canvas.fill(Qt::transparent);
    {
        QPainter p(&canvas);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!m_track.isNull()) p.drawPixmap(rect(), m_track);
        const auto [first, second] = FilledWidths(width());
        if (first > 0 && !m_firstImage.isNull()) p.drawPixmap(QRect(0, 0, first, height()), m_firstImage);
        if (second > 0 && !m_secondImage.isNull()) {
            p.drawPixmap(QRect(first, 0, second, height()), m_secondImage);
        }
    }
    QPainter(this).drawPixmap(0, 0, canvas);
}
