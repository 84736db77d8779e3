#pragma once

#include <QPixmap>
#include <QString>
#include <functional>

#include "CBaseDialog.h"

class CColorStatic;
class CCustomImageButton;
class CMultiProgress;

// A picture, a percentage label, the bar and one button (id 1) with a running and a done text.
// The button (or a close without close callback) ends the dialog with IDOK and runs the done
// callback once the bar is full; before that it ends it with IDCANCEL and runs the cancel callback,
// or, with keep-open set, only runs the callback. With close-at-100 % set, a full bar closes the
// dialog by itself. Timer 1000 animates the bar upwards. UI thread only, as CBaseDialog.
class CDlgProgressBar : public CBaseDialog {
public:
    static constexpr int kTemplateId = 116;
    static constexpr int kButtonId = 1;
    static constexpr int kAnimationTimer = 1000;
    static constexpr QSize kTemplateButtonSize{75, 25};

    CDlgProgressBar();

    void SetPicture(QPixmap picture) { m_picture = std::move(picture); }
    void SetButtonTexts(const QString& running, const QString& done);
    void SetCancelCallback(std::function<void()> callback) { m_onCancel = std::move(callback); }
    void SetDoneCallback(std::function<void()> callback) { m_onDone = std::move(callback); }
    void SetKeepOpen(bool on) { m_keepOpen = on; }
    void SetCloseAtFull(bool on) { m_closeAtFull = on; }
    void SetShowButton(bool on) { m_showButton = on; }

    // Sets the bar at once (when the window exists and the value changes).
    void SetValue(int percent);
    // Moves the bar to `percent`: at once with step 0, else one percent per `stepMs` tick, upwards
    // only (a lower target stops where the bar is).
    void AnimateTo(int percent, int stepMs);
    // The bar's value, or -1 when the window does not exist.
    int Value() const;
    bool IsDone() const { return m_done; }

    void OnTimer(int timerId) override;

    ElementLayout& PictureLayout() { return m_pictureLayout; }
    ElementLayout& LabelLayout() { return m_labelLayout; }
    ElementLayout& BarLayout() { return m_barLayout; }
    ElementLayout& ButtonLayout() { return m_buttonLayout; }

    // The controls while the window exists, else null; owned by the window.
    CColorStatic* Label() const { return m_label; }
    CMultiProgress* Bar() const { return m_bar; }
    CCustomImageButton* Button() const { return m_button; }
    QRect PictureRect() const;

protected:
    void CreateControls(QWidget* window) override;
    void Paint(QPainter& painter) override;
    void OnClose() override;
    void OnDestroy() override;

private:
    void OnButton();

    QPixmap m_picture;
    QString m_runningText;
    QString m_doneText;
    std::function<void()> m_onCancel;
    std::function<void()> m_onDone;
    bool m_done = false;
    bool m_keepOpen = false;
    bool m_closeAtFull = false;
    bool m_showButton = false;
    int m_target = 0;
    int m_direction = 1;
    ElementLayout m_pictureLayout{{25, 25}, {0, -60}, {}};
    ElementLayout m_labelLayout{{350, 50}, {0, -60}, {}};
    ElementLayout m_barLayout{{300, 20}, {0, 0}, {}};
    ElementLayout m_buttonLayout{kTemplateButtonSize, {0, 70}, {}};
    CColorStatic* m_label = nullptr;         // owned by the window
    CMultiProgress* m_bar = nullptr;         // owned by the window
    CCustomImageButton* m_button = nullptr;  // owned by the window
};
