#pragma once

#include <chrono>
#include <cstdint>

// How long each kind of request of the helper and the tool may take in all, besides the low-speed
// rule (see HTTPClient::RequestLimits). Kept in the shared configuration (SkeinConfiguration), so the
// helper and the tool it starts agree; the defaults are what a deployment uses.
struct RequestDeadlines {
    // The command poll and the feedback reports.
    std::chrono::milliseconds report{30000};
    // The package manifest and the package signature.
    std::chrono::milliseconds manifest{60000};
    // The package download and the log upload: this long, plus one second for every
    // `transferFloorBytesPerSecond` bytes moved, so a transfer at that rate or faster always finishes.
    std::chrono::milliseconds transfer{60000};
    int64_t transferFloorBytesPerSecond = 64 * 1024;
};
