#include "CMessageLoop.h"

#include <QApplication>
#include <QEventLoop>
#include <algorithm>
#include <exception>
#include <string>

#include "os/DebugSink.h"

CMessageLoop::CMessageLoop() {
    // Dialogs come and go; the loop ends only on a quit request.
    QApplication::setQuitOnLastWindowClosed(false);
    m_queue.SetWakeCallback([this] {
        QMetaObject::invokeMethod(
            &m_context, [this] { Drain(); }, Qt::QueuedConnection);
    });
}

CMessageLoop::~CMessageLoop() {
    // Close first: no wake-up runs once this returns, and waiting senders are released.
    m_queue.Close();
}

void CMessageLoop::AddMessageFilter(CMessageFilter* filter) {
    if (filter && std::find(m_filters.begin(), m_filters.end(), filter) == m_filters.end()) {
        m_filters.push_back(filter);
    }
}

void CMessageLoop::RemoveMessageFilter(CMessageFilter* filter) {
    m_filters.erase(std::remove(m_filters.begin(), m_filters.end(), filter), m_filters.end());
}

int CMessageLoop::Run() {
    if (m_quitRequested) {
        m_quitRequested = false;
        return m_exitCode;
    }
    QEventLoop loop;
    m_loop = &loop;
    // Messages posted before the loop started are waiting without a pending wake-up.
    QMetaObject::invokeMethod(
        &m_context, [this] { Drain(); }, Qt::QueuedConnection);
    const int exitCode = loop.exec();
    m_loop = nullptr;
    m_quitRequested = false;
    return exitCode;
}

void CMessageLoop::Quit(int exitCode) {
    QMetaObject::invokeMethod(
        &m_context, [this, exitCode] { QuitOnUiThread(exitCode); }, Qt::QueuedConnection);
}

void CMessageLoop::QuitOnUiThread(int exitCode) {
    m_exitCode = exitCode;
    if (m_loop) {
        m_loop->exit(exitCode);
    } else {
        m_quitRequested = true;
    }
}

void CMessageLoop::Drain() {
    ThreadMessage message;
    while (m_queue.TryGet(message)) {
        if (message.message == kQuitMessage) {
            QuitOnUiThread(static_cast<int>(message.wParam));
        } else if (QApplication::activeModalWidget() != nullptr) {
            // A modal dialog's own loop is running: the message passes by. Letting `message` go
            // answers a sent one with "no answer".
            os::DebugOutput("[CMessageLoop] - thread message dropped during a modal dialog\n");
        } else {
            Dispatch(message);
        }
        message = ThreadMessage();
    }
}

void CMessageLoop::Dispatch(const ThreadMessage& message) {
    // By index: a filter may run a modal dialog, during which filters can be added or removed.
    for (size_t i = 0; i < m_filters.size(); ++i) {
        try {
            if (m_filters[i]->PreTranslateMessage(message)) break;
        } catch (const std::exception& e) {
            os::DebugOutput(std::string("[CMessageLoop] - filter failed: ") + e.what() + "\n");
        } catch (...) {
            os::DebugOutput("[CMessageLoop] - filter failed\n");
        }
    }
}
