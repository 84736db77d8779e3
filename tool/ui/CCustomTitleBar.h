#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>

class CColorStatic;
class CCustomImageButton;

// The title bar of a borderless dialog: a 30-pixel child across the top with the title and the
// close and minimise buttons (each only when its flag is on). Mouse presses on the bar itself pass
// to the dialog underneath, so the bar drags the window; the buttons handle their own clicks.
// The settings outlive the window (they belong to the dialog object); the widget is created with
// each dialog window. UI thread only.
class CCustomTitleBar : public QWidget {
public:
    struct Settings {
        bool visible = false;
        bool showTitle = true;
        bool showClose = true;
        bool showMinimise = false;
        QColor background{Qt::white};
        QString title;
        QString fontFace{QStringLiteral("Arial")};
    };

    static constexpr int kHeight = 30;
    static constexpr int kCloseId = 1004;
    static constexpr int kMinimiseId = 1005;

    // Creates the bar across the top of `dialog` (client size W x H) and lays it out. `onClose`
    // asks the dialog to close (an unforced close), `onMinimise` minimises it.
    CCustomTitleBar(const Settings& settings, QWidget* dialog, std::function<void()> onClose,
                    std::function<void()> onMinimise);

    CColorStatic* TitleStatic() const { return m_title; }
    CCustomImageButton* CloseButton() const { return m_close; }
    CCustomImageButton* MinimiseButton() const { return m_minimise; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CCustomImageButton* MakeButton(int id, int normalImage, int hoverImage);

    QColor m_background;
    CColorStatic* m_title = nullptr;           // owned by this widget
    CCustomImageButton* m_close = nullptr;     // owned by this widget
    CCustomImageButton* m_minimise = nullptr;  // owned by this widget
};
