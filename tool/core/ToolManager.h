#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CollectionState.h"
#include "Environment.h"
#include "LogUploader.h"
#include "ToolNamedPipeListener.h"
#include "ToolUpdater.h"
#include "os/NamedMutex.h"

class CommandBase;
class IToolUi;

// The tool's process-wide state and its command handling: takes the startup record from the helper,
// acts on its one command (consent, decision, collection and upload, reports), keeps the per-user
// collection state file, and runs the finish sequence.
//
// Owns the uploader, the collection state, the pipe listener, the parent-watch thread and the delayed
// finish thread; borrows the UI. One instance per process, made by the entry before the message loop
// and destroyed after it (call Stop first, once the job worker no longer runs jobs on it).
//
// Started in self-update mode, it runs the update job instead (StartUpgrade): the tool's files are
// replaced from the package that the stored command names, and the tool is started again through
// the helper (or the host is started when it no longer runs).
//
// Thread rules: Initialize, StartParentWatch, StartUpgrade, PreTranslateMessage and Stop belong to the
// UI thread; OnStartupInfo, OpenState, HandleCommand, Upgrade and the steps they call run as jobs on
// the single job worker;
// Finish and FinishLater may be called from any thread. The UI thread touches the state only through the
// cancel message. The consent question blocks the worker until the UI thread answers.
class ToolManager {
public:
    // The pipe the helper sends to, before the per-user suffix.
    static constexpr const wchar_t* kPipeBaseName = L"\\\\.\\Pipe\\Skein";
    static constexpr int kFinishDelayMs = 100;

    explicit ToolManager(IToolUi& ui);
    ~ToolManager();
    ToolManager(const ToolManager&) = delete;
    ToolManager& operator=(const ToolManager&) = delete;

    // Marks the tool initialized, takes the product codes from the shared configuration, listens on the
    // tool's pipe and tells the helper that the tool runs (ToolStarted).
    void Initialize();
    // Watches the process that started this one and finishes when it ends (at once when it cannot
    // be watched).
    void StartParentWatch();
    // The message filter: the quit and cancel messages. True only for a dialog request (the consent
    // question included) that arrives once the tool is finishing: the message goes no further, so no
    // dialog opens after the finish began. False otherwise.
    bool PreTranslateMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // Stops listening, ends the job worker's request in flight (a report, the update's downloads) and
    // every later one, and joins the parent-watch and delayed-finish threads. Idempotent.
    void Stop();

    // Self-update mode: shows the loading dialog and queues Upgrade. `instance` is the tool's
    // single-instance lock; it is let go just before the updated tool is asked for, so that the new
    // tool can take it while this one ends.
    void StartUpgrade(const std::wstring& installDir, const std::wstring& localCS, os::NamedMutex instance);
    // Updates the installation in `installDir` from the package of the command stored in the state
    // file `localCS`, has the tool (or the host) started again after a successful update, and finishes.
    void Upgrade(const std::wstring& installDir, const std::wstring& localCS);

    void OnStartupInfo(const Json::Value& record);
    // Points the state at the user's file (or `fileNameOverride`) in the configuration directory and
    // loads it: 0 loaded, -1 no file or unreadable.
    int OpenState(const std::wstring& fileNameOverride);
    void HandleCommand(const std::shared_ptr<CommandBase>& command);

    void StartCollection(const std::shared_ptr<CommandBase>& command);
    void ReCollect(const std::shared_ptr<CommandBase>& command);
    void ForgetState(const std::shared_ptr<CommandBase>& command);
    void CheckSameRequest(const std::shared_ptr<CommandBase>& command);
    bool AskConsent(const std::shared_ptr<CommandBase>& command);
    void DecideCollection(const std::shared_ptr<CommandBase>& command,
                          const CollectionState::Snapshot& snapshot);
    void CollectAndUpload(const std::shared_ptr<CommandBase>& command);
    // Posts one feedback report; true when the server answered 200.
    bool SendFeedback(const std::shared_ptr<CommandBase>& command, int clientAction, const Json::Value& logs,
                      const std::string& detailData);

    // Ends the tool: stops command handling and any upload for good (a job between consent and upload
    // packs nothing), closes the dialogs and keeps any from opening, ends the message loop.
    void Finish();
    // Finish after `delayMs` on a thread of its own (joined by Stop). A second call while one is
    // pending, or any call after Stop, does nothing.
    void FinishLater(int delayMs);

    bool IsInitialized() const { return m_initialized; }
    // True once the finish sequence has begun; it never ends.
    bool IsFinishing() const { return m_finishing; }
    void SetUpgradeMode(bool upgradeMode) { m_upgradeMode = upgradeMode; }
    CollectionState& GetState() { return m_state; }
    LogUploader& GetUploader() { return m_uploader; }
    const ToolUpdater& GetUpdater() const { return m_updater; }
    // What the startup record gave (job worker only).
    const Environment& GetEnvironment() const { return m_environment; }
    int32_t GetLanguageId() const { return m_languageId; }
    const std::wstring& GetUserNo() const { return m_userNo; }

private:
    void OnCancelUpload();
    // After a successful update: the helper starts the updated tool when the host runs; otherwise
    // the host is started.
    void RestartAfterUpdate();
    // Finish for the threads this object owns: nothing escapes them.
    void FinishGuarded();

    IToolUi& m_ui;  // not owned; outlives this object
    LogUploader m_uploader;
    ToolUpdater m_updater;
    std::wstring m_ticketId;
    std::wstring m_userNo;
    std::wstring m_deviceId;
    Environment m_environment;
    int32_t m_languageId = 0;
    CollectionState m_state;
    ToolNamedPipeListener m_listener;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_upgradeMode{false};
    // Set by Stop: the report or update request in flight stops within about a second, so the job
    // worker (joined after Stop) never outlives a host that is gone by a server's whim.
    const std::shared_ptr<std::atomic<bool>> m_stopRequests = std::make_shared<std::atomic<bool>>(false);
    os::NamedMutex m_upgradeInstance;  // self-update mode only; job worker after StartUpgrade

    std::jthread m_watchThread;

    std::mutex m_finishMutex;  // guards m_finishLater and m_stopped
    bool m_stopped = false;    // after Stop no delayed finish starts
    std::condition_variable_any m_finishWake;
    std::jthread m_finishLater;
};
