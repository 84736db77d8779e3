/*
 * Works out how long a request may take from a fixed deadline plus the bytes it has moved. Elapsed
 * time is measured on the steady clock from Start.
 */
#include "RequestDeadline.h"

#include <algorithm>

namespace net {

RequestDeadline::RequestDeadline(std::chrono::milliseconds deadline, int64_t floorBytesPerSecond)
    : m_deadline(deadline), m_floorBytesPerSecond(floorBytesPerSecond) {}

std::chrono::milliseconds RequestDeadline::Allowed(int64_t moved) const {
    // A floor of 0 or less means the fixed deadline alone, however much has moved.
    if (m_floorBytesPerSecond <= 0) return m_deadline;
    // Example: a 2000 ms deadline with a floor of 1000 B/s and 5000 bytes moved gives 2000 +
    // 5000*1000/1000 = 7000 ms. 999 bytes add 999 ms.
    return m_deadline + std::chrono::milliseconds(moved * 1000 / m_floorBytesPerSecond);
}

bool RequestDeadline::Passed(int64_t moved) const { return Clock::now() - m_started > Allowed(moved); }

long RequestDeadline::RemainingMs(int64_t mostBytes) const {
    const auto left =
        Allowed(mostBytes) - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_started);
    // A deadline already passed gives a negative remainder, which becomes 1 here.
    return static_cast<long>(std::max<int64_t>(1, left.count()));
}

}  // namespace net
