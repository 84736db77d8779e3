/*
 * Decides once, at construction, whether the destination needs a network at all by parsing its
 * host. It then caches the injected check's answer so that the check runs at most once per
 * interval, however often IsOnline is called.
 */
#include "NetworkWatch.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The host part of an absolute address, without user information, port or brackets.
std::string HostOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return {};
    }
    const size_t start = scheme + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        return LowerCase(authority.substr(1, authority.find(']') - 1));
    }
    // Without brackets, the host ends at the first ':', which drops a port; an address without
    // "://" gives an empty host, which is not loopback.
    return LowerCase(authority.substr(0, authority.find(':')));
}

}  // namespace

NetworkWatch::NetworkWatch(const std::string& destination, Check check)
    : m_needsNetwork(!IsLoopbackUrl(destination)), m_check(std::move(check)) {}

bool NetworkWatch::IsOnline(std::chrono::steady_clock::time_point now) {
    // When no network is needed or no check is set, the answer is always online.
    if (!m_needsNetwork || !m_check) {
        return true;
    }
    // The first call queries at once; after that, only once at least kInterval has passed since
    // the last query.
    if (!m_checkedAt || now - *m_checkedAt >= kInterval) {
        m_online = m_check();
        m_checkedAt = now;
    }
    return m_online;
}

bool NetworkWatch::IsLoopbackUrl(const std::string& url) {
    const std::string host = HostOf(url);
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // 127.x.y.z, four numbers.
    if (host.rfind("127.", 0) != 0 || std::count(host.begin(), host.end(), '.') != 3 || host.back() == '.') {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}
