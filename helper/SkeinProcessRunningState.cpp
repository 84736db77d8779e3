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
    const std::string text = Json::FastWriter().write(record);
    return CSingleton<SkeinHelperNamedPipeSender>::Instance()->Send(StartupInfo, text) ==
           CCommAgentRequest::SendOk;
}

void SkeinProcessRunningState::Enter() {
    SkeinProcessManager* manager = CSingleton<SkeinProcessManager>::Instance();
    manager->StartExitWatcher();
    manager->SendSavedStartupInfo();
}

}  // namespace Skein
