/*
 * Static getters that return each process state as a new shared pointer typed as the base state,
 * so the manager can switch states through the one base interface.
 */
#pragma once

#include <memory>

#include "SkeinProcessBaseState.h"

namespace Skein {

// A fresh instance of each state.
class SkeinProcessStateFactory {
public:
    static std::shared_ptr<SkeinProcessBaseState> GetBaseState();
    static std::shared_ptr<SkeinProcessBaseState> GetInitialState();
    static std::shared_ptr<SkeinProcessBaseState> GetStartingState();
    static std::shared_ptr<SkeinProcessBaseState> GetRunningState();
    static std::shared_ptr<SkeinProcessBaseState> GetTerminatedState();
};

}  // namespace Skein
