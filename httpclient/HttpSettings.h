#pragma once

#include <array>
#include <string>
#include <vector>

// Process-wide settings of the client that are not part of a request: which download hosts may see the
// request id and cookies, an extra CA file for private servers, and the waits of retries and coalescing
// (production defaults; tests shorten them). Every value is checked in Apply; readers get a checked copy.
// Thread-safe.
class HttpSettings {
public:
    struct Values {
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
    static Values Current();
    static void Reset();
};
