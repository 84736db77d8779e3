#pragma once

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "CSingleton.h"
#include "CommandBase.h"
#include "Environment.h"
#include "SkeinInitialConfiguration.h"
#include "UserDelegate.h"
#include "os/FirmwareTable.h"

namespace Skein {

class SkeinHelperNamedPipeListener;

// Everything behind the helper's exported functions: the startup record, the device and ticket
// ids, the environment of the command poll, the pipe listener and the host's delegate.
//
// Thread rules: the exported functions run on the host's threads, jobs on the executor's worker and
// pipe messages on the listener's thread; the shared members are behind one lock, which is never
// held while calling the delegate or queueing work. Delegate callbacks run on the worker.
// Failures are false or empty results; nothing throws.
class SkeinHelperImp {
public:
    explicit SkeinHelperImp(CSingleton<SkeinHelperImp>::Token);
    SkeinHelperImp(const SkeinHelperImp&) = delete;
    SkeinHelperImp& operator=(const SkeinHelperImp&) = delete;
    // Stops the listener and the worker before the objects they use go away.
    virtual ~SkeinHelperImp();

    bool Initialize(const SkeinInitialConfiguration& configuration);
    bool UnInitialize();
    bool ParseMessage(const std::wstring& message);
    std::wstring GetDeviceID();
    std::wstring GetTicketID(const std::wstring& userNo);
    void SetUserDelegate(std::shared_ptr<UserDelegate> delegate);
    bool IsInitialized() const { return m_initialized.load(); }

    // Queue a command poll / a pushed message; false (nothing queued) when not initialised.
    bool HandleGETCommand() const;
    bool HandleMqttMessage(const std::wstring& message) const;
    // Queues the tool start and then the sending of the startup record as it is now.
    bool StartSkeinProcAndSendInitialData() const;
    void KillApp() const;
    void InformUserLogUploadCompleted(const std::wstring& userId, const std::wstring& logUrl) const;

    // Worker-thread bodies of the two kinds of intake.
    bool ThreadHandleMqttMessage(const std::wstring& message);
    bool ThreadHandleGETCommand();
    // Acts on one parsed command; true when the tool start was queued.
    bool HandleReceivedCommand(const std::shared_ptr<CommandBase>& command);
    // Whether the user's collection-state file ("<userNo>.json") exists in the tool's root folder
    // (else in the configuration folder).
    bool CheckLocalCSExisted() const;

    // A copy of the startup record.
    Json::Value GetStartupRecord() const;
    // Where the device id is read from; tests point it at a prepared folder tree.
    void SetFirmwareTable(const os::FirmwareTable& table);
    // The listener, for checking that it is kept across initialisations; null when not listening.
    const SkeinHelperNamedPipeListener* GetListener() const;

    static bool CreateSkeinConfig(const SkeinInitialConfiguration& configuration);
    bool CreateEnv(const SkeinInitialConfiguration& configuration);

private:
    std::wstring ReadDeviceId() const;
    void SetPayload(const std::string& payload);

    std::atomic<bool> m_initialized{false};
    // Set when this object ends: the worker's request in flight (a poll the server trickles) stops
    // within about a second, so the destructor's wait for the worker stays short.
    const std::shared_ptr<std::atomic<bool>> m_stopRequests = std::make_shared<std::atomic<bool>>(false);

    // One Initialize at a time, so that the startup record, the shared configuration and the
    // environment all come from the same call. Taken before the locks below.
    std::mutex m_initializeMutex;

    mutable std::mutex m_mutex;  // guards the members below
    Json::Value m_startupRecord{Json::objectValue};
    Environment m_environment;
    std::wstring m_deviceId;
    std::wstring m_ticketId;
    std::shared_ptr<UserDelegate> m_delegate;
    os::FirmwareTable m_firmwareTable;

    mutable std::mutex m_listenerMutex;  // guards m_listener; never taken with m_mutex held
    std::unique_ptr<SkeinHelperNamedPipeListener> m_listener;
};

}  // namespace Skein
