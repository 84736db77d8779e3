#pragma once

#include <QPixmap>
#include <QWidget>
#include <utility>

// A horizontal bar with two values over one maximum: the track image stretched over the whole
// control, then the filled part, the first value's share in one image and the rest in another.
// The tool uses only the first value. UI thread only.
class CMultiProgress : public QWidget {
public:
    static constexpr int kMaximum = 100;

    // Images may be null; a missing piece is simply not drawn.
    CMultiProgress(QPixmap track, QPixmap first, QPixmap second, QWidget* parent);

    void SetFirst(int value);
    void SetSecond(int value);
    int First() const { return m_first; }
    int Second() const { return m_second; }
    // min((first + second) / maximum, 1); 0 when the sum is not positive.
    double Fraction() const { return m_fraction; }

    // The widths in pixels of the first and the second filled pieces for a bar `width` wide.
    std::pair<int, int> FilledWidths(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Recompute();

    QPixmap m_track;
    QPixmap m_firstImage;
    QPixmap m_secondImage;
    int m_first = 0;
    int m_second = 0;
    double m_fraction = 0.0;
};
