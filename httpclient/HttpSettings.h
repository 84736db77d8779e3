#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

// Process-wide settings of the client that are not part of a request: who the client says it is (user
// agent, language), the proxy, the cookie jar file, which download hosts may see the request id and
// cookies, an extra CA file for private servers, and the waits of retries and coalescing (production
// defaults; tests shorten them). HttpClient's static setters and getters forward here. Every value is
// checked in one place (Apply and Update share the check); readers get a checked copy. Thread-safe.
class HttpSettings {
public:
    struct Values {
        std::string userAgent;
        std::string language;     // sent as Device-Language
        std::string proxyServer;  // empty: no proxy
        std::string proxyUser;
        std::string proxyPassword;
        // The file libcurl keeps its cookie jar in, for requests that use one.
        std::string cookiePath = "cookie.txt";
        // Host suffixes (compared case-sensitively against scheme://host:port) that count as our own.
        std::vector<std::string> trustedDomainSuffixes{".kestrel.net", ".kestrel.com", ".kestrelcdn.net",
                                                       ".kestrel-update.net"};
        // Extra CA bundle for peer verification; empty uses the system store.
        std::string caFile;
        // Pause before a retry when 3, 2 and 1 retries are left.
        std::array<int, 3> retryWaitsMs{1000, 3000, 5000};
        // Age after which an identical request takes over from the one still running.
        int decorateTakeOverSeconds = 21;
        // A transfer that moves less than a byte a second for this long has stalled and ends.
        int stallSeconds = 120;
    };

    // Answers false (and keeps the old values) for an empty suffix, a negative wait, a stall time below
    // one second, or a CA file that is not a readable regular file.
    static bool Apply(const Values& values);
    // Changes some values in place under the lock, so that changes from other threads are not lost; false
    // (keeping the old values) when the result fails Apply's checks.
    static bool Update(const std::function<void(Values&)>& change);
    static Values Current();
    static void Reset();
};
