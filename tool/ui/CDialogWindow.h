#pragma once

#include <QDialog>
#include <QPoint>
#include <optional>

class CBaseDialog;

// The top-level window of a CBaseDialog while it is shown: paints the background and hands close
// requests, Escape and painting to its dialog; any press on its surface that no control takes
// drags the window. UI thread only.
class CDialogWindow : public QDialog {
public:
    explicit CDialogWindow(CBaseDialog& owner);

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    CBaseDialog& m_owner;  // not owned; outlives this window
    std::optional<QPoint> m_dragOffset;
};
