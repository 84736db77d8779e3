#pragma once

#include <QPixmap>
#include <QString>
#include <functional>

#include "CBaseDialog.h"
#include "CCustomImageButton.h"

class CColorStatic;

// A picture, a message and one button (id 1). The button runs its callback and ends the dialog
// with IDOK; closing it ends it with IDCANCEL. UI thread only, as CBaseDialog.
class CDlgOneBtn : public CBaseDialog {
public:
    static constexpr int kTemplateId = 100;
    static constexpr int kButtonId = 1;

    CDlgOneBtn();

    void SetPicture(QPixmap picture) { m_picture = std::move(picture); }
    void SetMessage(const QString& text) { m_message = text; }
    void SetButtonText(const QString& text) { m_buttonText = text; }
    void SetButtonStyle(CCustomImageButton::Preset preset) { m_buttonStyle = preset; }
    void SetButtonWidth(int width) { m_buttonLayout.size.setWidth(width); }
    void SetClickCallback(std::function<void()> callback) { m_onClick = std::move(callback); }

    ElementLayout& PictureLayout() { return m_pictureLayout; }
    ElementLayout& MessageLayout() { return m_messageLayout; }
    ElementLayout& ButtonLayout() { return m_buttonLayout; }

    // The controls while the window exists, else null; owned by the window.
    CColorStatic* MessageStatic() const { return m_messageStatic; }
    CCustomImageButton* Button() const { return m_button; }
    QRect PictureRect() const;

protected:
    void CreateControls(QWidget* window) override;
    void Paint(QPainter& painter) override;
    void OnDestroy() override;

private:
    void OnButton();

    QPixmap m_picture;
    QString m_message;
    QString m_buttonText;
    CCustomImageButton::Preset m_buttonStyle = CCustomImageButton::Preset::None;
    std::function<void()> m_onClick;
    ElementLayout m_pictureLayout{{25, 25}, {0, -50}, {}};
    ElementLayout m_messageLayout{{300, 50}, {0, 15}, {}};
    ElementLayout m_buttonLayout{{100, 40}, {0, 60}, {}};
    CColorStatic* m_messageStatic = nullptr;  // owned by the window
    CCustomImageButton* m_button = nullptr;   // owned by the window
};
