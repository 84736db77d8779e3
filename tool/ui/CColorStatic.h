#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

// A static text with its own colours and font, painted off screen: the background, then the text
// word-wrapped from the top, ending in an ellipsis when it does not fit. Mouse presses pass to the
// parent, so the dialog can be dragged by its texts. UI thread only.
class CColorStatic : public QWidget {
public:
    enum class Align { Left, Center, Right };

    static constexpr QRgb kDefaultTextColor = 0x6083AD;
    static constexpr int kMaxFaceLength = 31;

    CColorStatic(Align align, QWidget* parent);

    void SetText(const QString& text);
    const QString& Text() const { return m_text; }
    void SetTextColor(QColor color);
    void SetBackgroundColor(QColor color);
    // Cell height in pixels; bold means weight 700, else 400.
    void SetFontHeight(int height);
    void SetBold(bool bold);
    // Longer names are cut to 31 characters, the longest face name the font system takes.
    void SetFontFace(const QString& face);
    const QString& FontFace() const { return m_face; }
    QFont CurrentFont() const;
    Align Alignment() const { return m_align; }

    // The lines as painted in the current size; the last one carries the ellipsis when cut.
    QStringList VisibleLines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Align m_align;
    QString m_text;
    QColor m_textColor{QColor::fromRgb(kDefaultTextColor)};
    QColor m_background{Qt::white};
    int m_fontHeight = 12;
    bool m_bold = false;
    QString m_face{QStringLiteral("Arial")};
};
