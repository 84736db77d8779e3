/*
 * Sends the window's painting and close requests to its owning dialog, and drags the window with
 * left-button presses that reach it.
 */
#include "CDialogWindow.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>

#include "CBaseDialog.h"

CDialogWindow::CDialogWindow(CBaseDialog& owner) : QDialog(nullptr), m_owner(owner) {}

void CDialogWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), m_owner.BackgroundColor());
    m_owner.Paint(painter);
}

void CDialogWindow::closeEvent(QCloseEvent* event) {
    // The dialog decides; a user's close request is never forced.
    event->ignore();
    m_owner.HandleCloseMessage(false);
}

// Escape arrives here and becomes the same unforced close as the window's close button, not
// QDialog's rejection.
void CDialogWindow::reject() { m_owner.HandleCloseMessage(false); }

void CDialogWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    // The offset from the frame's top-left is kept, so the window follows the cursor without
    // jumping.
    m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void CDialogWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragOffset || !(event->buttons() & Qt::LeftButton)) return QDialog::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - *m_dragOffset);
    event->accept();
}

void CDialogWindow::mouseReleaseEvent(QMouseEvent* event) {
    m_dragOffset.reset();
    QDialog::mouseReleaseEvent(event);
}
