/*
 * Each getter builds a new state object with std::make_shared on every call, so two calls never
 * share an instance and a state's own fields start fresh on each transition.
 */
#include "SkeinProcessStateFactory.h"

#include "SkeinProcessInitialState.h"
#include "SkeinProcessRunningState.h"
#include "SkeinProcessStartingState.h"
#include "SkeinProcessTerminatedState.h"

namespace Skein {

// Builds the base class through its default constructor; the derived states instead pass their own
// name strings to the base, as their headers show.
std::shared_ptr<SkeinProcessBaseState> SkeinProcessStateFactory::GetBaseState() {
    return std::make_shared<SkeinProcessBaseState>();
}

std::shared_ptr<SkeinProcessBaseState> SkeinProcessStateFactory::GetInitialState() {
    return std::make_shared<SkeinProcessInitialState>();
}

std::shared_ptr<SkeinProcessBaseState> SkeinProcessStateFactory::GetStartingState() {
    return std::make_shared<SkeinProcessStartingState>();
}

std::shared_ptr<SkeinProcessBaseState> SkeinProcessStateFactory::GetRunningState() {
    return std::make_shared<SkeinProcessRunningState>();
}

std::shared_ptr<SkeinProcessBaseState> SkeinProcessStateFactory::GetTerminatedState() {
    return std::make_shared<SkeinProcessTerminatedState>();
}

}  // namespace Skein
