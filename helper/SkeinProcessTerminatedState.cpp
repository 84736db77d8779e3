/*
 * A new start from Terminated first makes Initial the current state and then asks the manager to
 * launch, so the launch sees Initial rather than Terminated; entering Terminated lets the manager
 * forget the ended process.
 */
#include "SkeinProcessTerminatedState.h"

#include "CSingleton.h"
#include "SkeinProcessManager.h"
#include "SkeinProcessStateFactory.h"

namespace Skein {

// The ProcessInformation argument is ignored, and true is returned whatever StartSkeinProcess
// does.
bool SkeinProcessTerminatedState::Start(void* ownerWindow, ProcessInformation&, const std::wstring& rootDir,
                                        const std::wstring& configDir) {
    SkeinProcessManager* manager = CSingleton<SkeinProcessManager>::Instance();
    manager->ChangeState(SkeinProcessStateFactory::GetInitialState());
    manager->StartSkeinProcess(ownerWindow, rootDir, configDir);
    return true;
}

void SkeinProcessTerminatedState::Enter() {
    CSingleton<SkeinProcessManager>::Instance()->ProcessTerminated();
}

}  // namespace Skein
