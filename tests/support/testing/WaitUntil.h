#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// A pace for conditions that start a program or read a file at each look.
inline constexpr std::chrono::milliseconds kSlowPoll{50};

// Polls `condition` every `interval` until it holds or `timeout` has passed; true when it held. The
// condition gets one last look at the deadline, so a slow one is not cut short by its own cost.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace testsupport
