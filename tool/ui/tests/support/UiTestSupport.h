#pragma once

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "CBaseDialog.h"
#include "CDialogWindow.h"

// Runs `action` once `dialog`'s window is shown (from inside whatever loop is running then, so a
// modal dialog's own loop too). The timer polls for at most ten seconds.
inline void WhenShown(CBaseDialog& dialog, std::function<void()> action) {
    auto* timer = new QTimer(qApp);
    auto deadline = std::make_shared<int>(1000);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &dialog, action, deadline] {
        if ((dialog.Window() && dialog.Window()->isVisible()) || --*deadline <= 0) {
            timer->stop();
            timer->deleteLater();
            if (*deadline > 0) action();
        }
    });
    timer->start(10);
}

// Lets the loop run until `predicate` holds, at most five seconds.
inline bool WaitFor(const std::function<bool()>& predicate) { return QTest::qWaitFor(predicate, 5000); }

// Shown top-level dialog windows right now.
inline int ShownDialogWindows() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (dynamic_cast<CDialogWindow*>(widget) && widget->isVisible()) ++count;
    }
    return count;
}
