#pragma once

#include <QPoint>

#include "CBaseDialog.h"

class CGifEx;

// A waiting dialog with an optional animation in the middle (moved by an offset). UI thread only,
// as CBaseDialog.
class CDlgLoading : public CBaseDialog {
public:
    static constexpr int kTemplateId = 111;

    CDlgLoading();

    // 0 (the default) loads nothing.
    void SetGifResource(int resourceId) { m_gifResource = resourceId; }
    void SetAnimationOffset(QPoint offset) { m_offset = offset; }

    // The animation while the window exists, else null; owned by the window.
    CGifEx* Animation() const { return m_gif; }

protected:
    void CreateControls(QWidget* window) override;
    void OnDestroy() override;

private:
    int m_gifResource = 0;
    QPoint m_offset;
    CGifEx* m_gif = nullptr;  // owned by the window
};
