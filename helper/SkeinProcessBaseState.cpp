/*
 * Default answers for every state: nothing starts, sends or runs, and Stop and Enter do nothing.
 * Subclasses override what applies to them.
 */
#include "SkeinProcessBaseState.h"

namespace Skein {

bool SkeinProcessBaseState::Start(void*, ProcessInformation&, const std::wstring&, const std::wstring&) {
    return false;
}

void SkeinProcessBaseState::Stop() {}

bool SkeinProcessBaseState::IsRunning() { return false; }

bool SkeinProcessBaseState::SendStartupInfo(const Json::Value&) { return false; }

void SkeinProcessBaseState::Enter() {}

}  // namespace Skein
