#include "SkeinProcessRunningState.h"

#include <json/writer.h>

#include "CSingleton.h"
#include "SkeinHelperNamedPipeSender.h"
#include "SkeinProcessManager.h"
#include "SkeinProcessStateFactory.h"
#include "os/Process.h"

namespace Skein {

void SkeinProcessRunningState::Stop() {
    SkeinProcessManager* manager = CSingleton<SkeinProcessManager>::Instance();
    const ProcessInformation information = manager->GetProcessInfo();
    manager->ChangeState(SkeinProcessStateFactory::GetTerminatedState());
    if (information.process) {
        // The exit watcher still holds the process and reaps it.
        information.process->Terminate();
    }
}

bool SkeinProcessRunningState::IsRunning() { return true; }

bool SkeinProcessRunningState::SendStartupInfo(const Json::Value& record) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["commentStyle"] = "None";
    // The payload is the command's text as received: its bytes reach the tool unchanged, even text
    // that is not valid UTF-8.
    writer["emitUTF8"] = true;
    const std::string text = Json::writeString(writer, record) + "\n";
    return CSingleton<SkeinHelperNamedPipeSender>::Instance()->Send(StartupInfo, text) ==
           CCommAgentRequest::SendOk;
}

void SkeinProcessRunningState::Enter() {
    SkeinProcessManager* manager = CSingleton<SkeinProcessManager>::Instance();
    manager->StartExitWatcher();
    manager->SendSavedStartupInfo();
}

}  // namespace Skein
