#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CSingleton.h"

namespace os {
class Process;
}

namespace Skein {

class SkeinProcessBaseState;

// The tool process as the manager knows it. `process` is shared with the exit watcher and with a
// stop in progress; null while no tool is known.
struct ProcessInformation {
    std::shared_ptr<os::Process> process;
    int processId = 0;
};

// Makes sure one collection tool runs and hands it the startup record: a small state machine
// (Initial, Starting, Running, Terminated) over the tool's process. While the tool is starting the
// record is kept back and sent once the tool reports ToolStarted.
//
// Thread rules: jobs call it on the executor's worker; the exit watcher (one thread per watched
// process, owned and joined here) reports the tool's end from its own thread. The current state and
// the process information are behind one lock, held for the whole of each state operation so that a
// change from the watcher never overlaps a job's use of the state. Nothing throws out of it.
//
// The destructor stops the watchers and leaves the tool running, whether this process started it or
// found it: the tool ends by its own watch on its parent. A tool started here stays this process's
// child; the watchers reap it when it ends while the manager lives, and the system does once this
// process has ended.
class SkeinProcessManager {
public:
    explicit SkeinProcessManager(CSingleton<SkeinProcessManager>::Token);
    SkeinProcessManager(const SkeinProcessManager&) = delete;
    SkeinProcessManager& operator=(const SkeinProcessManager&) = delete;
    ~SkeinProcessManager();

    // Finds or launches the tool in rootDir (else the utilities library's folder); configDir goes on
    // its command line. False while a tool is starting or running, or when the launch failed.
    bool StartSkeinProcess(void* ownerWindow, const std::wstring& rootDir, const std::wstring& configDir);
    // Blocks (a few seconds at most) until the tool `processId` has ended: a tool that has just updated
    // itself announces its end this way, and must not be chosen as the running tool of a later start.
    void AwaitEndingTool(int processId) const;
    void StopSkeinProcess() const;
    bool SendStartupInfo(const Json::Value& record) const;
    void SaveStartupInfo(const Json::Value& record);
    bool SendSavedStartupInfo();
    void ProcessStarted();
    void ProcessTerminated();
    void ChangeState(std::shared_ptr<SkeinProcessBaseState> state);

    ProcessInformation GetProcessInfo() const;
    void SetProcessInfo(const ProcessInformation& information);
    bool IsPendingToStopProcess() const;
    void SetPendingToStopProcess(bool pending);
    std::string GetCurrentStateName() const;
    // False when no tool is known or it has ended.
    bool IsProcessRunning() const;

    // Starts a watcher for the current process (at launch, and again once it runs); the state goes to
    // Terminated when it ends, whether it was starting or running.
    void StartExitWatcher();
    // The watcher's body: waits for `process` to end (or for a stop request), then reports it.
    static uint32_t WaitForProcessToExit(std::stop_token stopToken, std::shared_ptr<os::Process> process,
                                         std::shared_ptr<std::atomic<bool>> done);

private:
    struct Watcher {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // From a watcher: the watched process has ended. Only a change for the current process counts.
    void OnProcessExited(const std::shared_ptr<os::Process>& process);
    // Joins the watchers that have finished their work. Caller holds m_mutex.
    void JoinFinishedWatchersLocked();

    mutable std::recursive_mutex m_mutex;  // guards the members below and every state operation
    ProcessInformation m_processInfo;
    void* m_ownerWindow = nullptr;  // not owned; the helper passes none
    bool m_pendingStop = false;
    std::shared_ptr<SkeinProcessBaseState> m_state;
    Json::Value m_savedStartupInfo;
    std::vector<Watcher> m_watchers;
};

}  // namespace Skein
