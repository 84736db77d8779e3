#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Whether an upload to one destination still has a network to travel: the machine's network check
// (Network::IsNetworkConnected by default) is asked at most once every kInterval, since listing the
// interfaces costs far more than a progress call may, and never for a destination on this machine
// (loopback), which needs no network at all: a machine whose only interface is loopback is not
// offline for it. One thread at a time.
class NetworkWatch {
public:
    using Check = std::function<bool()>;
    static constexpr std::chrono::seconds kInterval{2};

    NetworkWatch(const std::string& destination, Check check);

    // The last answer of the check, asked again when it is older than kInterval at `now`.
    bool IsOnline(std::chrono::steady_clock::time_point now);

    // Whether the absolute address `url` names this machine: localhost, 127.0.0.0/8 or ::1.
    static bool IsLoopbackUrl(const std::string& url);

private:
    const bool m_needsNetwork;
    Check m_check;
    bool m_online = true;
    std::optional<std::chrono::steady_clock::time_point> m_checkedAt;
};
