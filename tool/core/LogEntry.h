#pragma once

#include <cstdint>
#include <string>

// The outcome of one log upload, as the feedback report lists it. Numbers are -1 while unset.
struct LogEntry {
    std::wstring zipFileName;
    std::wstring zipPath;
    std::wstring logUrl;
    int64_t size = -1;
    int64_t collectStartTime = -1;
    int64_t collectEndTime = -1;
    std::string detail;
};
