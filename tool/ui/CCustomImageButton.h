#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QCursor>
#include <QFont>
#include <QPixmap>
#include <array>
#include <optional>

// The flat push button of every dialog and of the title bar; it paints itself in one of four
// visual states. A click (left button released inside after being pressed on it) emits the
// QAbstractButton clicked() signal, which the owning dialog turns into its button callback.
// UI thread only.
class CCustomImageButton : public QAbstractButton {
public:
    enum class State { Normal = 0, Hover = 1, Disabled = 2, Pressed = 3 };

    // The look of one state; images are optional (a null pixmap draws nothing).
    struct StateLook {
        QFont font;
        QColor textColor;
        QPixmap left;      // at the left edge, at most its own size
        QPixmap middle;    // stretched between the left and right pieces
        QPixmap right;     // at the right edge, at most its own size
        QPixmap iconLeft;  // beside the text, 2 pixels apart
        QPixmap iconRight;
    };

    enum class Preset { None, Primary, Secondary };

    static constexpr QRgb kDefaultDisabledText = 0xC3C3C3;

    CCustomImageButton(int controlId, QWidget* parent);

    int ControlId() const { return m_controlId; }
    State CurrentState() const;

    // The two looks of the dialogs: face "Arial", cell height 18, weight 600, square corners.
    void SetPrimaryStyle();
    void SetSecondaryStyle();
    void ApplyStyle(Preset preset);

    StateLook& Look(State state) { return m_looks[static_cast<int>(state)]; }
    // Replaces the face of all four state fonts (the dialog's font).
    void SetFontFace(const QString& face);
    void SetBackgroundColor(QColor color) { m_background = color; }
    void SetFillColor(QColor color) { m_fill = color; }
    void SetSecondFill(QColor color, bool on) { m_secondFill = color, m_secondFillOn = on; }
    void SetBorder(QColor color, bool on) { m_border = color, m_borderOn = on; }
    void SetRadius(int radius) { m_radius = radius; }
    void SetButtonCursor(const QCursor& cursor) { setCursor(cursor); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void ApplyPreset(QRgb text, QRgb fill, QRgb secondFill, QRgb border);

    int m_controlId;
    std::array<StateLook, 4> m_looks;
    QColor m_background{Qt::white};
    QColor m_fill{Qt::white};
    QColor m_secondFill{Qt::white};
    bool m_secondFillOn = false;
    QColor m_border{Qt::black};
    bool m_borderOn = false;
    int m_radius = 0;
    bool m_hover = false;
};
