#include "SkeinProcessManager.h"

#include <string>
#include <utility>

#include "SkeinProcessBaseState.h"
#include "SkeinProcessStateFactory.h"
#include "os/DebugSink.h"
#include "os/Process.h"

namespace Skein {

namespace {

// How often a watcher looks up from its wait to see whether it should stop.
constexpr int kWatchSliceMs = 100;
// How long a tool that announced its end may take to end. It has stopped listening by then: a record
// sent to it would be lost.
constexpr int kEndingToolWaitMs = 5000;

}  // namespace

SkeinProcessManager::SkeinProcessManager(CSingleton<SkeinProcessManager>::Token)
    : m_state(SkeinProcessStateFactory::GetInitialState()) {}

SkeinProcessManager::~SkeinProcessManager() {
    std::vector<Watcher> watchers;
    {
        std::lock_guard lock(m_mutex);
        watchers = std::move(m_watchers);
    }
    // Joined without the lock: a watcher may be waiting for it to report an exit.
    for (Watcher& watcher : watchers) {
        watcher.thread.request_stop();
    }
    watchers.clear();
}

void SkeinProcessManager::AwaitEndingTool(int processId) const {
    if (processId <= 1 || processId == os::Process::CurrentId()) {
        return;
    }
    os::Process ending = os::Process::Open(processId);
    if (ending.IsValid() && !ending.Wait(kEndingToolWaitMs)) {
        os::DebugOutput("[SkeinProcessManager] the ending tool " + std::to_string(processId) +
                        " still runs; the next tool is chosen without waiting longer");
    }
}

bool SkeinProcessManager::StartSkeinProcess(void* ownerWindow, const std::wstring& rootDir,
                                            const std::wstring& configDir) {
    try {
        std::lock_guard lock(m_mutex);
        m_ownerWindow = ownerWindow;
        m_pendingStop = false;
        std::shared_ptr<SkeinProcessBaseState> state = m_state;
        return state->Start(ownerWindow, m_processInfo, rootDir, configDir);
    } catch (...) {
        return false;
    }
}

void SkeinProcessManager::StopSkeinProcess() const {
    try {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<SkeinProcessBaseState> state = m_state;
        state->Stop();
    } catch (...) {
    }
}

bool SkeinProcessManager::SendStartupInfo(const Json::Value& record) const {
    try {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<SkeinProcessBaseState> state = m_state;
        return state->SendStartupInfo(record);
    } catch (...) {
        return false;
    }
}

void SkeinProcessManager::SaveStartupInfo(const Json::Value& record) {
    std::lock_guard lock(m_mutex);
    m_savedStartupInfo = record;
}

bool SkeinProcessManager::SendSavedStartupInfo() {
    try {
        std::lock_guard lock(m_mutex);
        if (m_savedStartupInfo.isNull()) {
            return false;
        }
        const Json::Value record = std::exchange(m_savedStartupInfo, Json::Value());
        std::shared_ptr<SkeinProcessBaseState> state = m_state;
        return state->SendStartupInfo(record);
    } catch (...) {
        return false;
    }
}

void SkeinProcessManager::ProcessStarted() {
    try {
        std::lock_guard lock(m_mutex);
        ChangeState(SkeinProcessStateFactory::GetRunningState());
        if (m_pendingStop) {
            std::shared_ptr<SkeinProcessBaseState> state = m_state;
            state->Stop();
            m_pendingStop = false;
        }
    } catch (...) {
    }
}

void SkeinProcessManager::ProcessTerminated() {
    std::lock_guard lock(m_mutex);
    m_processInfo = ProcessInformation();
}

void SkeinProcessManager::ChangeState(std::shared_ptr<SkeinProcessBaseState> state) {
    std::lock_guard lock(m_mutex);
    m_state = std::move(state);
    std::shared_ptr<SkeinProcessBaseState> current = m_state;
    current->Enter();
}

ProcessInformation SkeinProcessManager::GetProcessInfo() const {
    std::lock_guard lock(m_mutex);
    return m_processInfo;
}

void SkeinProcessManager::SetProcessInfo(const ProcessInformation& information) {
    std::lock_guard lock(m_mutex);
    m_processInfo = information;
}

bool SkeinProcessManager::IsPendingToStopProcess() const {
    std::lock_guard lock(m_mutex);
    return m_pendingStop;
}

void SkeinProcessManager::SetPendingToStopProcess(bool pending) {
    std::lock_guard lock(m_mutex);
    m_pendingStop = pending;
}

std::string SkeinProcessManager::GetCurrentStateName() const {
    std::lock_guard lock(m_mutex);
    return m_state->GetStateName();
}

bool SkeinProcessManager::IsProcessRunning() const {
    std::shared_ptr<os::Process> process = GetProcessInfo().process;
    return process && process->IsRunning();
}

void SkeinProcessManager::StartExitWatcher() {
    std::lock_guard lock(m_mutex);
    JoinFinishedWatchersLocked();
    std::shared_ptr<os::Process> process = m_processInfo.process;
    // A second ToolStarted for the same tool: the newest watcher takes over.
    for (Watcher& watcher : m_watchers) {
        watcher.thread.request_stop();
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_watchers.push_back(
        Watcher{std::jthread(&SkeinProcessManager::WaitForProcessToExit, process, done), done});
}

uint32_t SkeinProcessManager::WaitForProcessToExit(std::stop_token stopToken,
                                                   std::shared_ptr<os::Process> process,
                                                   std::shared_ptr<std::atomic<bool>> done) {
    try {
        // A missing process counts as ended at once, as a wait on an invalid handle returns at once.
        while (process && !stopToken.stop_requested()) {
            if (process->Wait(kWatchSliceMs)) {
                break;
            }
        }
        if (!stopToken.stop_requested()) {
            CSingleton<SkeinProcessManager>::Instance()->OnProcessExited(process);
        }
    } catch (...) {
    }
    done->store(true);
    return 0;
}

void SkeinProcessManager::OnProcessExited(const std::shared_ptr<os::Process>& process) {
    std::lock_guard lock(m_mutex);
    // A watcher of an earlier tool must not end the state of a later one.
    if (m_processInfo.process != process) {
        return;
    }
    // A record kept back for a tool that never came up goes with it.
    m_savedStartupInfo = Json::Value();
    ChangeState(SkeinProcessStateFactory::GetTerminatedState());
}

void SkeinProcessManager::JoinFinishedWatchersLocked() {
    // A watcher that has set `done` takes no lock any more, so joining it here cannot deadlock.
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = m_watchers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace Skein
