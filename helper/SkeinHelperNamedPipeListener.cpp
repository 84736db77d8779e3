/*
 * Receives the tool's pipe frames and turns each one, by its type, into work for the helper.
 * Upload reports are parsed as JSON and passed on as a worker job. A startup request may first
 * queue a wait for the tool that is ending, and then queues the tool start. ToolStarted and
 * KillHostApp become worker jobs. Only the parsing runs on the listener thread itself.
 */
#include "SkeinHelperNamedPipeListener.h"

#include <json/reader.h>
#include <json/value.h>

#include <string>

#include "Asynchronous.h"
#include "CSingleton.h"
#include "NamedPipeCommandType.h"
#include "SkeinConfiguration.h"
#include "SkeinHelperImp.h"
#include "SkeinParser.h"
#include "SkeinProcessManager.h"
#include "StringConvert.h"

namespace Skein {

namespace {

void HandleUploadCompleted(const char* data) {
    const std::string text = SkeinParser::ParseNamedPipeDataToString(data);
    Json::Value report;
    Json::Reader reader(Json::Features::all());
    // Text that does not parse, or a report that is not an object, is dropped without a reply.
    if (!reader.parse(text, report) || !report.isObject()) {
        return;
    }
    const Json::Value& userId = report["userID"];
    const Json::Value& logUrl = report["logUrl"];
    // A missing key reads as null, so a report lacking either field is dropped here.
    if (!userId.isString() || !logUrl.isString()) {
        return;
    }
    // Queued rather than called, so the delegate runs on the worker and not on the listener
    // thread.
    Asynchronous::Execute(CSingleton<SkeinHelperImp>::Instance(),
                          &SkeinHelperImp::InformUserLogUploadCompleted, StringToWString(userId.asString()),
                          StringToWString(logUrl.asString()));
}

// The process id a RequestStartupInfo payload names (decimal digits only), else 0.
int EndingToolId(const char* data) {
    const std::string text = SkeinParser::ParseNamedPipeDataToString(data);
    // Nine digits at most keeps stoi within int: "123456789" fits, but a tenth digit could
    // overflow. A sign, a space or "0" gives 0, and the caller then skips the wait.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoi(text);
}

}  // namespace

SkeinHelperNamedPipeListener::~SkeinHelperNamedPipeListener() { StopListenOnNamedPipe(); }

bool SkeinHelperNamedPipeListener::Initialize() {
    return StartListenOnNamedPipe(SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\SkeinHelper"));
}

void SkeinHelperNamedPipeListener::UnInitialize() { StopListenOnNamedPipe(); }

void SkeinHelperNamedPipeListener::HandleNamedPipeMessage(uint32_t type, const char* data) {
    // Runs on the listener thread: nothing may escape into it.
    try {
        switch (type) {
            case UploadCompleted:
                HandleUploadCompleted(data);
                break;
            case RequestStartupInfo:
                // Sent by a tool that has just updated itself and is ending; its process id comes along.
                if (const int ending = EndingToolId(data); ending > 0) {
                    Asynchronous::Execute(CSingleton<SkeinProcessManager>::Instance(),
                                          &SkeinProcessManager::AwaitEndingTool, ending);
                }
                // Queued after the wait above, so the worker finishes waiting for the ending tool
                // before it picks a running tool.
                CSingleton<SkeinHelperImp>::Instance()->StartSkeinProcAndSendInitialData();
                break;
            case ToolStarted:
                Asynchronous::Execute(CSingleton<SkeinProcessManager>::Instance(),
                                      &SkeinProcessManager::ProcessStarted);
                break;
            case KillHostApp:
                Asynchronous::Execute(CSingleton<SkeinHelperImp>::Instance(), &SkeinHelperImp::KillApp);
                break;
            default:
                break;
        }
    } catch (...) {
    }
}

}  // namespace Skein
