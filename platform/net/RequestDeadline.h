#pragma once

#include <chrono>
#include <cstdint>

namespace net {

// What one request (all its redirects) may take: a fixed time, plus one second for every
// `floorBytesPerSecond` bytes it has moved either way when that is above 0, so a transfer that keeps
// at least the floor rate is never cut short and one that crawls or stalls ends. The time runs on the
// steady clock from Start. A plain value; one thread.
class RequestDeadline {
public:
    using Clock = std::chrono::steady_clock;

    RequestDeadline() = default;
    RequestDeadline(std::chrono::milliseconds deadline, int64_t floorBytesPerSecond);

    void Start() { m_started = Clock::now(); }
    // The time the request may have taken once `moved` bytes went either way.
    std::chrono::milliseconds Allowed(int64_t moved) const;
    bool Passed(int64_t moved) const;
    // For libcurl's own time-out (CURLOPT_TIMEOUT_MS): what is left of the time allowed were the
    // request to move `mostBytes`, at least 1 ms (0 would mean no time-out at all).
    long RemainingMs(int64_t mostBytes) const;

private:
    std::chrono::milliseconds m_deadline{30000};
    int64_t m_floorBytesPerSecond = 0;
    Clock::time_point m_started = Clock::now();
};

}  // namespace net
