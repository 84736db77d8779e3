/*
 * While the tool is starting, a stop only sets the manager's pending flag, and a record is saved
 * with the manager instead of sent, with true reported at once.
 */
#include "SkeinProcessStartingState.h"

#include "CSingleton.h"
#include "SkeinProcessManager.h"

namespace Skein {

void SkeinProcessStartingState::Stop() {
    CSingleton<SkeinProcessManager>::Instance()->SetPendingToStopProcess(true);
}

bool SkeinProcessStartingState::SendStartupInfo(const Json::Value& record) {
    CSingleton<SkeinProcessManager>::Instance()->SaveStartupInfo(record);
    return true;
}

}  // namespace Skein
