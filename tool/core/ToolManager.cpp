/*
 * Turns the startup record that the pipe listener queues on the job worker into one command and
 * carries it out. OnStartupInfo checks the record, fills the environment and the uploader, opens
 * the per-user state file and passes the parsed command to HandleCommand. A start or re-collect
 * command goes through CheckSameRequest, a state snapshot, AskConsent and DecideCollection to
 * CollectAndUpload and SendFeedback; reset, clear and end go to ForgetState. Every path can end in
 * Finish, which other threads also reach through FinishLater and the parent watch. The atomics
 * m_finishing and m_initialized are read across threads, and Stop's flag m_stopRequests is shared
 * with the updater and each FeedbackAPI.
 */
#include "ToolManager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "Asynchronous.h"
#include "CSingleton.h"
#include "ClearCommand.h"
#include "CommandBase.h"
#include "EndCommand.h"
#include "FeedbackAPI.h"
#include "FeedbackReport.h"
#include "FileHelper.h"
#include "HTTPConnection.h"
#include "IToolUi.h"
#include "ProcessUtil.h"
#include "ReCollectCommand.h"
#include "ResetCommand.h"
#include "SkeinConfiguration.h"
#include "SkeinEnv.h"
#include "SkeinParser.h"
#include "StartCommand.h"
#include "StringConvert.h"
#include "ToolMessage.h"
#include "ToolNamedPipeSender.h"
#include "UserNumber.h"
#include "os/DebugSink.h"
#include "os/Process.h"

namespace {

// How often the parent watch looks again; also bounds how long Stop waits for it.
constexpr int kParentPollMs = 100;

// A member of the startup record as text: strings as they are, numbers and booleans in their JSON
// form, anything else (missing included) empty.
std::string Text(const Json::Value& record, const char* key) {
    // The const operator[] of Json::Value gives a null value for a missing key, so a missing
    // member ends in the empty string below rather than failing.
    const Json::Value& value = record[key];
    if (value.isString()) {
        return value.asString();
    }
    // A number or boolean is turned into text: 42 gives "42" and true gives "true".
    if (value.isNumeric() || value.isBool()) {
        return value.asString();
    }
    return std::string();
}

// Only a value that fits an int counts. A port sent as the string "8080", a fraction or a missing
// key all give 0.
int Integer(const Json::Value& record, const char* key) {
    const Json::Value& value = record[key];
    return value.isInt() ? value.asInt() : 0;
}

// Wall-clock milliseconds since the epoch, used for both the receive time and the feedback time in
// reports.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The listener gets this object so it can queue OnStartupInfo. The updater shares m_stopRequests,
// so Stop also ends the update's downloads.
ToolManager::ToolManager(IToolUi& ui) : m_ui(ui), m_uploader(ui), m_listener(*this) {
    m_updater.SetCancelFlag(m_stopRequests);
}

// Stop is idempotent, so running it again after the entry's own call does no harm.
ToolManager::~ToolManager() { Stop(); }

// m_initialized is set first because every job entry point returns at once while it is false. The
// product codes set here are only defaults; a startup record overwrites them.
void ToolManager::Initialize() {
    m_initialized = true;
    m_environment.brand = SkeinParser::ParseStringToBrand(SkeinConfiguration::GetBrandName());
    m_environment.service = SkeinParser::ParseStringToService(SkeinConfiguration::GetServiceName());
    m_environment.server = SkeinParser::ParseStringToServer(SkeinConfiguration::GetServerType());
    m_updater.SetEnvironment(m_environment, m_languageId);
    // A failure to listen is only logged. The tool keeps running and still announces itself, but
    // no startup record can reach it.
    if (!m_listener.StartListenOnNamedPipe(SkeinConfiguration::GetPipeName(kPipeBaseName))) {
        os::DebugOutput("[ToolManager] - cannot listen on the tool's pipe");
    }
    CSingleton<ToolNamedPipeSender>::Instance()->Send(ToolStarted);
}

void ToolManager::StartParentWatch() {
    // A parent id of 1 or less means the starter is already gone and this process was handed on.
    const int parentId = static_cast<int>(ProcessUtil::FindCurrentParentProcess());
    os::Process parent = parentId > 1 ? os::Process::Open(parentId) : os::Process();
    if (!parent.IsValid()) {
        os::DebugOutput("[ToolManager] - the parent process cannot be watched");
        Finish();
        return;
    }
    // Each wait lasts at most kParentPollMs, so a stop request is seen within about 100 ms. In
    // self-update mode the parent's end does not finish the tool, and the thread just returns.
    m_watchThread = std::jthread([this, parent = std::move(parent)](std::stop_token stop) mutable {
        while (!stop.stop_requested()) {
            if (parent.Wait(kParentPollMs)) {
                if (!m_upgradeMode) {
                    // FinishGuarded is used because an exception leaving a thread function would
                    // call std::terminate.
                    FinishGuarded();
                }
                return;
            }
        }
    });
}

bool ToolManager::PreTranslateMessage(uint32_t message, uintptr_t, intptr_t) {
    if (message == WM_TOOL_QUIT) {
        // The quit and cancel messages return false, so they still reach the filters after this
        // one.
        m_ui.Quit(0);
    } else if (message == WM_TOOL_CANCEL_UPLOAD) {
        OnCancelUpload();
    } else if (m_finishing && IsToolDialogMessage(message)) {
        // The tool is finishing: a dialog request still on its way (the completion dialog is asked
        // for twice, the consent question may be on its way) must not open a window that nobody is
        // left to close. A dropped question is answered "no answer".
        return true;
    }
    return false;
}

// The flag is set first so that a report or download already in flight aborts, which lets the
// worker and these joins complete promptly.
void ToolManager::Stop() {
    // The worker is joined next: a report or an update request it is waiting on ends now, whatever
    // the server does.
    m_stopRequests->store(true);
    {
        std::lock_guard lock(m_finishMutex);
        // With m_stopped set under the mutex, a FinishLater that runs after this point cannot
        // start a thread that the move below would miss.
        m_stopped = true;
    }
    m_listener.StopListenOnNamedPipe();
    if (m_watchThread.joinable()) {
        m_watchThread.request_stop();
        m_watchThread.join();
    }
    std::jthread finishLater;
    {
        std::lock_guard lock(m_finishMutex);
        // The thread is moved out under the lock but joined outside it, so no FinishLater caller
        // waits on the mutex for the whole join. request_stop wakes its timed wait at once.
        finishLater = std::move(m_finishLater);
    }
    if (finishLater.joinable()) {
        finishLater.request_stop();
        finishLater.join();
    }
}

void ToolManager::StartUpgrade(const std::wstring& installDir, const std::wstring& localCS,
                               os::NamedMutex instance) {
    // Upgrade mode is set before the job is queued so that the parent watch never finishes the
    // tool during the update.
    SetUpgradeMode(true);
    m_upgradeInstance = std::move(instance);
    m_ui.Post(WM_TOOL_SHOW_LOADING, 0, 0);
    Asynchronous::Execute(this, &ToolManager::Upgrade, installDir, localCS);
}

void ToolManager::Upgrade(const std::wstring& installDir, const std::wstring& localCS) {
    // Prepare calls Initialize before this job is queued, so the check only fails once Finish has
    // run.
    if (!m_initialized) {
        return;
    }
    // m_userNo is still empty here, so localCS alone names the state file that is loaded.
    OpenState(localCS);
    if (const std::shared_ptr<CommandBase> command = m_state.GetCommand()) {
        const int result =
            m_updater.PerformUpdate(installDir, command->GetSkeinVersion(), command->GetSkeinVersionList());
        // PerformUpdate reports success with a nonzero result.
        os::DebugOutput(std::string("[ToolManager] - self-update ") + (result != 0 ? "done" : "failed"));
        if (result != 0) {
            RestartAfterUpdate();
        }
    } else {
        os::DebugOutput("[ToolManager] - no stored command to update from");
    }
    // Finish runs whether the update succeeded or failed.
    Finish();
}

void ToolManager::RestartAfterUpdate() {
    const std::wstring hostPath = SkeinConfiguration::GetHostAppPath();
    if (ProcessUtil::IsProcessRunning(SkeinConfiguration::GetHostAppName(), hostPath, 0)) {
        // The updated tool serves the same pipe and takes the same lock: both are given up first.
        m_listener.StopListenOnNamedPipe();
        // Assigning an empty NamedMutex releases the single-instance lock before the helper is
        // asked, so the updated tool can take it.
        m_upgradeInstance = os::NamedMutex();
        // This process ends next: the helper waits for that before it chooses the tool to hand the
        // record to, or it would find this one still running.
        const int sent = CSingleton<ToolNamedPipeSender>::Instance()->Send(
            RequestStartupInfo, std::to_string(os::Process::CurrentId()));
        // Send returns 0 on success; any other value is logged as an error code.
        os::DebugOutput(sent == 0 ? std::string("[ToolManager] - the helper is asked for the updated tool")
                                  : "[ToolManager] - cannot ask the helper for the updated tool: " +
                                        std::to_string(sent));
        return;
    }
    os::DebugOutput("[ToolManager] - the host does not run; starting it");
    os::SpawnOptions options;
    // Without detached the host would be tied to this process, which ends right after.
    options.detached = true;  // the host outlives this tool
    if (!os::Process::Spawn(WStringToString(hostPath), {}, options).IsValid()) {
        os::DebugOutput("[ToolManager] - cannot start the host " + WStringToString(hostPath));
    }
}

// Runs on the UI thread and is the only place where that thread touches the state. The upload is
// recorded as failed and saved at once; the worker's Run then returns cancelled.
void ToolManager::OnCancelUpload() {
    m_uploader.Cancel();
    m_state.SetLogUploadResult(CollectionState::kUploadFailed);
    m_state.Save();
}

void ToolManager::OnStartupInfo(const Json::Value& record) {
    // After Finish any later startup record is ignored.
    if (!m_initialized) {
        return;
    }
    if (!record.isObject()) {
        Finish();
        return;
    }
    // Only the presence of these keys is checked. A value of the wrong type still passes and reads
    // as empty text through Text.
    for (const char* key : {"userNo", "deviceId", "serverType", "cookie", "logDir"}) {
        if (!record.isMember(key)) {
            os::DebugOutput(std::string("[ToolManager] - startup record without \"") + key + "\"");
            Finish();
            return;
        }
    }
    // The receive time is taken before any parsing, so it marks when the record arrived.
    const int64_t receiveTime = NowMs();

    // The user number names the user's state file: anything but a plain number could name a file
    // elsewhere ("../x").
    const std::string userNo = Text(record, "userNo");
    if (!IsUserNumber(userNo)) {
        os::DebugOutput("[ToolManager] - startup record with a user number that is not a plain number");
        Finish();
        return;
    }
    // m_userNo is set only after the check, because OpenState builds the file name from it.
    m_userNo = StringToWString(userNo);
    m_deviceId = StringToWString(Text(record, "deviceId"));
    m_ticketId = StringToWString(Text(record, "ticketId"));
    m_environment.cookie = StringToWString(Text(record, "cookie"));
    m_environment.userAgent = Text(record, "userAgent");
    m_environment.deviceLanguage = Text(record, "deviceLanguage");
    m_environment.acceptLanguage = Text(record, "acceptLanguage");
    m_environment.smartTranslate = Text(record, "smartTranslate");
    m_environment.apiVersion = Text(record, "apiVersion");
    // These replace the product codes that Initialize took from the configuration. The brand comes
    // from "serviceId".
    m_environment.brand = SkeinParser::ParseStringToBrand(StringToWString(Text(record, "serviceId")));
    m_environment.service = SkeinParser::ParseStringToService(StringToWString(Text(record, "service")));
    m_environment.server = SkeinParser::ParseStringToServer(StringToWString(Text(record, "serverType")));
    m_languageId = static_cast<int32_t>(SkeinParser::ParseStringToLangID(Text(record, "appLang")));
    m_environment.ready = 1;

    m_ui.SelectLanguage(m_languageId);

    const std::string proxyHost = Text(record, "proxyHost");
    // A proxy is set only for a non-empty string host; a numeric host would pass Text but fails
    // isString. With "proxyPort" missing, the host "proxy" gives the address "proxy:0".
    if (record["proxyHost"].isString() && !proxyHost.empty()) {
        const std::string address = proxyHost + ":" + std::to_string(Integer(record, "proxyPort"));
        HTTPClient::HTTPConnection::SetProxyServer(address, Integer(record, "proxyType"),
                                                   Text(record, "proxyUserName"),
                                                   Text(record, "proxyPassword"));
    }

    SkeinEnv::Init(m_environment);

    m_uploader.SetEnvironment(m_environment, m_languageId);
    const std::wstring workDirectory = SkeinConfiguration::GetWorkDirectory();
    // Refused before any file is written, since the temporary files and the state file both live
    // in this directory.
    if (workDirectory.empty()) {
        os::DebugOutput("[ToolManager] - no safe folder for the collection's files; the command is refused");
        Finish();
        return;
    }
    m_uploader.SetTempDirectory(workDirectory + L"/temp");
    m_uploader.SetLogDirectory(StringToWString(Text(record, "logDir")));

    const std::shared_ptr<CommandBase> command = SkeinParser::ParseCommand(Text(record, "payload"));
    if (!command) {
        Finish();
        return;
    }
    // The receive time reaches the server later through SendFeedback's receiveTime field.
    command->SetReceiveTime(receiveTime);
    // With an empty override the state file is the user's own file, for example "42.json" for the
    // user number 42.
    OpenState(std::wstring());
    HandleCommand(command);
}

int ToolManager::OpenState(const std::wstring& fileNameOverride) {
    const std::wstring workDirectory = SkeinConfiguration::GetWorkDirectory();
    // -1 is returned without touching the state, so it keeps its previous directory and file.
    if (workDirectory.empty()) {
        return -1;
    }
    m_state.SetDirectory(workDirectory);
    const std::wstring userFile = m_userNo + L".json";
    if (!m_userNo.empty() && m_state.GetFileName() != userFile) {
        m_state.SetFileName(userFile);
    }
    // The override wins over the user file. Self-update relies on this, since m_userNo is still
    // empty then and localCS names the file.
    if (!fileNameOverride.empty() && fileNameOverride != m_state.GetFileName()) {
        m_state.SetFileName(fileNameOverride);
    }
    // The callers in this file ignore the result, so a missing file leaves the state as it was
    // before Load.
    return m_state.Load();
}

void ToolManager::HandleCommand(const std::shared_ptr<CommandBase>& command) {
    if (!command) {
        return;
    }
    switch (command->m_commandType) {
        case kStartCommand:
            StartCollection(command);
            break;
        case kReCollectCommand:
            ReCollect(command);
            break;
        case kResetCommand:
        case kClearCommand:
        case kEndCommand:
            ForgetState(command);
            break;
        // These two types are ignored without finishing, so the tool keeps running until the
        // parent watch or another finish ends it.
        case kSendCommand:
        case 50:
            break;
        default:
            // Any other command type ends the tool.
            Finish();
            break;
    }
}

void ToolManager::ForgetState(const std::shared_ptr<CommandBase>& command) {
    const bool known = std::dynamic_pointer_cast<ResetCommand>(command) ||
                       std::dynamic_pointer_cast<ClearCommand>(command) ||
                       std::dynamic_pointer_cast<EndCommand>(command);
    // The handler runs only for the three types HandleCommand sends here; any other dynamic type
    // does nothing.
    if (!m_initialized || !known) {
        return;
    }
    m_state.Delete();
    // While a collection runs, the UI is not idle, so the file is deleted but the running job is
    // left to finish on its own.
    if (m_ui.IsIdle()) {
        Finish();
    }
}

void ToolManager::StartCollection(const std::shared_ptr<CommandBase>& command) {
    // A second start while a collection runs is dropped, because the UI is no longer idle.
    if (!std::dynamic_pointer_cast<StartCommand>(command) || !m_ui.IsIdle()) {
        return;
    }
    m_ui.SetIdle(false);
    if (!m_initialized) {
        return;
    }
    // The stale state is cleared before the snapshot, so the snapshot below reflects a different
    // request's reset state.
    CheckSameRequest(command);
    const CollectionState::Snapshot snapshot = m_state.TakeSnapshot();
    if (AskConsent(command)) {
        DecideCollection(command, snapshot);
    } else {
        // Refused consent, or a consent report that did not get a 200, shows the fail dialog.
        m_ui.Post(WM_TOOL_SHOW_FAIL, 1, 1);
    }
}

void ToolManager::ReCollect(const std::shared_ptr<CommandBase>& command) {
    if (!std::dynamic_pointer_cast<ReCollectCommand>(command) || !m_ui.IsIdle()) {
        return;
    }
    m_ui.SetIdle(false);
    if (!m_initialized) {
        return;
    }
    CheckSameRequest(command);
    const CollectionState::Snapshot snapshot = m_state.TakeSnapshot();
    // A re-collect counts as consent: nothing is asked or reported, and the command is saved
    // before the decision.
    m_state.SetUserAgreement(CollectionState::kAgreed);
    m_state.SetCommand(command);
    m_state.Save();
    DecideCollection(command, snapshot);
}

void ToolManager::CheckSameRequest(const std::shared_ptr<CommandBase>& command) {
    const std::shared_ptr<CommandBase> stored = m_state.GetCommand();
    if (!stored) {
        return;
    }
    // The same request keeps its stored consent. A new track number only clears the upload result,
    // so DecideCollection does not skip the upload as already done.
    if (stored->m_selfId == command->m_selfId) {
        if (stored->GetTrackNo() != command->GetTrackNo()) {
            m_state.SetLogUploadResult(CollectionState::kNotUploaded);
        }
        return;
    }
    // A different request starts over: the file is deleted and the in-memory state is reset, so
    // the user is asked again.
    m_state.Delete();
    m_state.SetCommand(nullptr);
    m_state.SetUserAgreement(CollectionState::kNotAsked);
    m_state.SetLogUploadResult(CollectionState::kNotUploaded);
}

bool ToolManager::AskConsent(const std::shared_ptr<CommandBase>& command) {
    // DecideCollection returns right away on m_finishing, so this true leads to no upload.
    if (m_finishing) {
        // As a question closed by the finish sequence: nothing asked, recorded or reported.
        return true;
    }
    if (m_state.GetUserAgreement() == CollectionState::kNotAsked) {
        // Blocks the worker until the UI thread answers.
        const int64_t answer = m_ui.AskAgreement();
        if (answer == kAgreementYes || answer == kAgreementNo) {
            const bool agreed = answer == kAgreementYes;
            if (!SendFeedback(command, agreed ? FeedbackReport::kAgreed : FeedbackReport::kRefused,
                              Json::Value(), std::string())) {
                // The answer is not recorded when the report fails, so the same question is asked
                // again for this request.
                return false;
            }
            m_state.SetUserAgreement(agreed ? CollectionState::kAgreed : CollectionState::kRefused);
        } else if (!m_initialized) {
            // The finish sequence closed the question: the tool is ending and records nothing.
            return true;
        }
    }
    // Reached when consent was already given, refused or just answered, and also for another
    // answer while the tool still runs. In that last case the agreement stays kNotAsked and
    // DecideCollection finishes later.
    m_state.SetCommand(command);
    m_state.Save();
    return true;
}

void ToolManager::DecideCollection(const std::shared_ptr<CommandBase>& command,
                                   const CollectionState::Snapshot& snapshot) {
    if (m_finishing) {
        // A finish that came after the consent: nothing is packed or sent any more.
        return;
    }
    if (m_state.GetUserAgreement() != CollectionState::kAgreed) {
        // Refused or never answered: no upload, and the tool ends after a short delay.
        FinishLater(kFinishDelayMs);
        return;
    }
    // The same track number already uploaded ends the tool at once instead of uploading twice. The
    // snapshot is used because AskConsent has since stored the new command.
    if (snapshot.command && snapshot.command->GetTrackNo() == command->GetTrackNo() &&
        snapshot.logUploadResult == CollectionState::kUploaded) {
        Finish();
        return;
    }
    CollectAndUpload(command);
}

void ToolManager::CollectAndUpload(const std::shared_ptr<CommandBase>& command) {
    m_ui.Post(WM_TOOL_SHOW_PROGRESS, 0, 0);
    const int result = m_uploader.Run(m_userNo, m_deviceId, m_ticketId);
    // Only a confirmed report marks the upload done. Logs that reached the server without a 200
    // report are recorded as failed.
    if (result == LogUploader::kUploaded) {
        const Json::Value logs = FeedbackReport::LogList(m_uploader.GetResult());
        if (SendFeedback(command, FeedbackReport::kUploaded, logs, std::string())) {
            m_state.SetLogUploadResult(CollectionState::kUploaded);
            m_state.Save();
            m_ui.SetProgress(100, 0);
            m_ui.Post(WM_TOOL_SHOW_COMPLETE, 1, 1);
        } else {
            m_state.SetLogUploadResult(CollectionState::kUploadFailed);
            m_state.Save();
            m_ui.CloseProgress();
            m_ui.Post(WM_TOOL_SHOW_FAIL, 1, 1);
        }
    } else if (result == LogUploader::kCancelled) {
        // OnCancelUpload has already recorded the failure, so here the tool only ends after the
        // delay.
        FinishLater(kFinishDelayMs);
    } else {
        // Any other upload result shows the fail dialog and leaves the saved upload result as it
        // was.
        m_ui.CloseProgress();
        m_ui.Post(WM_TOOL_SHOW_FAIL, 1, 1);
    }
}

bool ToolManager::SendFeedback(const std::shared_ptr<CommandBase>& command, int clientAction,
                               const Json::Value& logs, const std::string& detailData) {
    FeedbackReport::Fields fields;
    fields.selfId = command->m_selfId;
    fields.ticketId = WStringToString(command->GetTicketId());
    fields.deviceId = WStringToString(m_deviceId);
    fields.trackNo = WStringToString(command->GetTrackNo());
    fields.feedbackTime = NowMs();
    fields.receiveTime = command->m_receiveTime;
    fields.clientAction = clientAction;
    fields.logs = logs;
    fields.detailData = detailData;

    // The API shares m_stopRequests, so Stop aborts this request rather than waiting for the
    // server.
    FeedbackAPI api(m_stopRequests);
    HTTPClient::Response response;
    api.Send(response, m_environment, FeedbackReport::Build(fields));
    // Only status 200 counts; a 201 or 204 returns false.
    return response.status == 200;
}

void ToolManager::Finish() {
    // m_finishing is set first so that PreTranslateMessage drops dialog requests from here on.
    // Clearing m_initialized makes later jobs return early.
    m_finishing = true;
    m_initialized = false;
    // For good: a Run that starts after this (the job may be between consent and upload) packs nothing.
    m_uploader.Stop();
    m_ui.CloseAll();
    m_ui.SetIdle(true);
    // The quit message comes back through PreTranslateMessage, which ends the loop with
    // m_ui.Quit(0).
    m_ui.Post(WM_TOOL_QUIT, 0, 0);
}

void ToolManager::FinishGuarded() {
    try {
        Finish();
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[ToolManager] - finish failed: ") + e.what());
    } catch (...) {
        os::DebugOutput("[ToolManager] - finish failed");
    }
}

void ToolManager::FinishLater(int delayMs) {
    std::lock_guard lock(m_finishMutex);
    // A finished jthread stays joinable until it is joined, so after the first call no later call
    // starts another, even after that one has run.
    if (m_stopped || m_finishLater.joinable()) {
        return;
    }
    m_finishLater = std::jthread([this, delayMs](std::stop_token stop) {
        std::mutex sleepMutex;
        std::unique_lock sleepLock(sleepMutex);
        // The predicate is always false, so the wait ends only on the timeout or on Stop's
        // request_stop. The local mutex exists only to satisfy the wait's signature.
        m_finishWake.wait_for(sleepLock, stop, std::chrono::milliseconds(delayMs), [] { return false; });
        // A stop request skips the finish, since Stop is already ending the tool.
        if (!stop.stop_requested()) {
            FinishGuarded();
        }
    });
}
