#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CMessageLoop.h"
#include "CUIManager.h"
#include "ToolManager.h"
#include "ToolMessageFilter.h"
#include "ToolUi.h"
#include "os/NamedMutex.h"

// The tool's UI-thread side put together: the message loop, the dialogs, their binding to the core
// and the tool manager with its message filter. Run announces the tool to the helper, runs the loop
// until the tool finishes, and shuts everything down in the order that lets no job or thread outlive
// what it uses.
//
// Construct, Run and destroy on the UI thread after the QApplication exists. Quit may be called from
// any thread.
//
// The UI thread can also end under the tool: when the display goes away (the X server ends, the user
// logs out) the display library ends the process from inside the loop. Then, before any static object
// is torn down, the same shut-down runs: a worker waiting for the UI thread's answer is released, the
// job ends, and no thread of the tool is left running, so the process (and its single-instance lock)
// really goes.
class SkeineryApp {
public:
    SkeineryApp();
    ~SkeineryApp();
    SkeineryApp(const SkeineryApp&) = delete;
    SkeineryApp& operator=(const SkeineryApp&) = delete;

    // Blocks until the tool finishes; returns the loop's exit code. With `watchParent` the tool also
    // finishes when the process that started it ends. Call once.
    int Run(bool watchParent);
    // Self-update mode: the same loop, running the update job (loading dialog up) instead of waiting
    // for a startup record. `instance` is the tool's single-instance lock (see ToolManager).
    int RunUpgrade(const std::wstring& installDir, const std::wstring& localCS, os::NamedMutex instance);
    void Quit(int exitCode) { m_toolUi.Quit(exitCode); }

    CUIManager& Ui() { return m_uiManager; }
    ToolManager& Manager() { return m_manager; }

private:
    // Initializes the manager and registers the message filters.
    void Prepare();
    // `destroyWindows` is false when the UI thread is ending under the tool: the display may be gone.
    void ShutDown(bool destroyWindows);

    // Destroying the loop closes the UI thread's queue, which ShutDown relies on.
    std::optional<CMessageLoop> m_loop;
    CUIManager m_uiManager;
    ToolUi m_toolUi;
    ToolManager m_manager;
    ToolMessageFilter m_managerFilter;
    bool m_shutDown = false;
};
