#pragma once

#include <optional>

#include "net/UrlOrigin.h"

namespace net {

// Where a redirect may lead. libcurl never follows one itself (the baseline turns that off): the code
// that runs the request asks here, so every client keeps the same rule.
class RedirectRule {
public:
    static constexpr int kMaxRedirects = 10;

    enum class Verdict {
        kFollow,
        kNotWeb,     // the new address is not absolute http or https
        kDowngrade,  // from https to http
    };

    // `to` is the parsed new address (nothing when it did not parse as http or https).
    static Verdict Judge(const UrlOrigin& from, const std::optional<UrlOrigin>& to);

    // True while the request stays with the origin it was made for, so the cookie and the identity
    // headers may go along: the same scheme, host and port (a port spelled out as the scheme's default
    // is the same port).
    static bool KeepsIdentity(const UrlOrigin& home, const UrlOrigin& to);
};

}  // namespace net
