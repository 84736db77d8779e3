/*
 * Builds the loading dialog's one control, an animation sized to its first frame and placed from
 * the window size, and forgets it when the window goes.
 */
#include "CDlgLoading.h"

#include "CDialogWindow.h"
#include "CGifEx.h"

CDlgLoading::CDlgLoading() : CBaseDialog(kTemplateId) { SetToolWindow(true); }

void CDlgLoading::CreateControls(QWidget* window) {
    m_gif = new CGifEx(QStringLiteral("Loading"), window);
    // A failed load returns with the control created but empty and unplaced.
    if (!m_gif->Load(m_gifResource)) return;
    m_gif->Start();
    const ElementLayout place{m_gif->FrameSize(), m_offset, {}};
    m_gif->setGeometry(QRect(place.Place(window->size()), place.size));
}

void CDlgLoading::OnDestroy() { m_gif = nullptr; }
