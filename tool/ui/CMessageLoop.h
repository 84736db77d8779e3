#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <thread>
#include <vector>

#include "CMessageFilter.h"
#include "ThreadMessage.h"

class QEventLoop;

// The UI thread's message loop: a Qt event loop that also serves the thread's message queue
// (ThreadMessage.h). Workers post to ThreadId(); each message that the outer loop takes is offered
// to the registered filters. While a modal dialog is shown (its own loop runs), messages that
// arrive are taken and dropped without effect, and a sent one is answered "no answer"; this is what
// keeps a second "show" request from opening a second dialog.
//
// The quit message (kQuitMessage, wParam the exit code) ends Run() at any depth, as does Quit().
//
// Usage (UI thread, after the QApplication exists):
//     CMessageLoop loop;                 // registers this thread's queue
//     loop.AddMessageFilter(&toolManager);
//     loop.AddMessageFilter(&uiManager);
//     int exitCode = loop.Run();          // until quit
//     loop.RemoveMessageFilter(&toolManager);
// Thread rules: construct, Run, Add/RemoveMessageFilter and destroy on the UI thread; ThreadId,
// Quit and posting to the queue from any thread. Destroying the loop closes the queue, releasing
// any sender still waiting. Filters are not owned and must stay registered no longer than they live.
class CMessageLoop {
public:
    static constexpr uint32_t kQuitMessage = 0x0012;

    CMessageLoop();
    ~CMessageLoop();
    CMessageLoop(const CMessageLoop&) = delete;
    CMessageLoop& operator=(const CMessageLoop&) = delete;

    // False when the thread already had a queue (then nothing reaches this loop's filters).
    bool IsRegistered() const { return m_queue.IsRegistered(); }
    std::thread::id ThreadId() const { return m_queue.GetThreadId(); }

    void AddMessageFilter(CMessageFilter* filter);
    void RemoveMessageFilter(CMessageFilter* filter);

    // Runs until quit; returns the exit code. A quit requested before Run makes it return at once.
    int Run();
    // Ends Run with `exitCode`. Any thread.
    void Quit(int exitCode);

private:
    void Drain();
    void Dispatch(const ThreadMessage& message);
    void QuitOnUiThread(int exitCode);

    ThreadMessageQueue m_queue;
    std::vector<CMessageFilter*> m_filters;  // not owned
    QEventLoop* m_loop = nullptr;            // the running outer loop, owned by Run
    bool m_quitRequested = false;
    int m_exitCode = 0;
    QObject m_context;  // receives the wake-ups on the UI thread
};
