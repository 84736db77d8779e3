#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <string>

class HttpHead;
class RequestFile;

// The timing log written after every attempt of a request. A file transfer gets one line of costs; an API
// request that was slow (no TLS connection, or one that took half a second or more, or more than five
// seconds in all) gets a detailed text, at most 60 a minute across the process, then none for ten
// minutes, so a dead network cannot flood the log. Any thread; the rate limiter is serialised inside.
class SlowRequestLog {
public:
    static constexpr int64_t kSlowAppConnectMicros = 500000;
    static constexpr int64_t kSlowTotalMicros = 5000000;

    // The text for the attempt that just ended on `handle`; empty when there is nothing to say (a fast
    // request, or a slow one while the limiter is silent). `file` may be null.
    static std::string Compose(CURL* handle, const HttpHead& head, const RequestFile* file,
                               bool laterAttempt);
    // Whether one more detailed text may be written now; counts it when it may.
    static bool IsAllowed();
    // Forgets the window and any silence (for tests).
    static void Reset();

private:
    static std::string Detailed(CURL* handle, const HttpHead& head, bool laterAttempt);

    // The limiter's state, all guarded by the mutex; times in microseconds since 1970.
    static std::mutex m_ThresholdMutex;
    static int64_t m_ThresholdStartST;       // start of the current window
    static int64_t m_ThresholdSleepStartST;  // start of the silence; 0 while there is none
    static int32_t m_ThresholdCount;         // detailed texts written in the window
};
