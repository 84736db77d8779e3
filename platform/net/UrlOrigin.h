#pragma once

#include <optional>
#include <string>

namespace net {

// Who an absolute http or https address leads to, as libcurl will connect to it (so user info,
// fragments and odd separators cannot disguise the host): scheme and host in lower case, the port as
// a number text, the scheme's default when the address names none. A plain value.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::string port;

    // Nothing for an address that is not absolute http or https, or that libcurl refuses (no scheme is
    // guessed).
    static std::optional<UrlOrigin> Parse(const std::string& url);

    bool IsHttps() const { return scheme == "https"; }
    bool operator==(const UrlOrigin&) const = default;
};

}  // namespace net
