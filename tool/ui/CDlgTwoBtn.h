#pragma once

#include <QPixmap>
#include <QString>
#include <functional>

#include "CBaseDialog.h"
#include "CCustomImageButton.h"

class CColorStatic;

// A picture, a message and two buttons: the left one (id 6) ends the dialog with IDYES (6), the
// right one (id 7) with IDNO (7), each after its callback; closing ends it with IDCANCEL (2).
// UI thread only, as CBaseDialog.
class CDlgTwoBtn : public CBaseDialog {
public:
    static constexpr int kTemplateId = 105;
    static constexpr int kLeftId = 6;
    static constexpr int kRightId = 7;

    CDlgTwoBtn();

    void SetPicture(QPixmap picture) { m_picture = std::move(picture); }
    void SetMessage(const QString& text) { m_message = text; }
    void SetLeftText(const QString& text) { m_leftText = text; }
    void SetRightText(const QString& text) { m_rightText = text; }
    void SetLeftStyle(CCustomImageButton::Preset preset) { m_leftStyle = preset; }
    void SetRightStyle(CCustomImageButton::Preset preset) { m_rightStyle = preset; }
    void SetButtonWidth(int width);
    void SetLeftCallback(std::function<void()> callback) { m_onLeft = std::move(callback); }
    void SetRightCallback(std::function<void()> callback) { m_onRight = std::move(callback); }

    ElementLayout& PictureLayout() { return m_pictureLayout; }
    ElementLayout& MessageLayout() { return m_messageLayout; }
    ElementLayout& LeftLayout() { return m_leftLayout; }
    ElementLayout& RightLayout() { return m_rightLayout; }

    // The controls while the window exists, else null; owned by the window.
    CColorStatic* MessageStatic() const { return m_messageStatic; }
    CCustomImageButton* LeftButton() const { return m_left; }
    CCustomImageButton* RightButton() const { return m_right; }
    QRect PictureRect() const;

protected:
    void CreateControls(QWidget* window) override;
    void Paint(QPainter& painter) override;
    void OnDestroy() override;

private:
    CCustomImageButton* MakeButton(QWidget* window, int id, const QString& text,
                                   CCustomImageButton::Preset style, const ElementLayout& layout);

    QPixmap m_picture;
    QString m_message;
    QString m_leftText;
    QString m_rightText;
    CCustomImageButton::Preset m_leftStyle = CCustomImageButton::Preset::None;
    CCustomImageButton::Preset m_rightStyle = CCustomImageButton::Preset::None;
    std::function<void()> m_onLeft;
    std::function<void()> m_onRight;
    ElementLayout m_pictureLayout{{25, 25}, {0, -70}, {}};
    ElementLayout m_messageLayout{{350, 50}, {0, 20}, {}};
    ElementLayout m_leftLayout{{100, 40}, {0, 70}, QPointF(0.25, 0.5)};
    ElementLayout m_rightLayout{{100, 40}, {0, 70}, QPointF(0.75, 0.5)};
    CColorStatic* m_messageStatic = nullptr;  // owned by the window
    CCustomImageButton* m_left = nullptr;     // owned by the window
    CCustomImageButton* m_right = nullptr;    // owned by the window
};
