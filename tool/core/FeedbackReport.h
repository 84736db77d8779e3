#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "LogEntry.h"

// The body of one feedback report: a compact JSON object, members in name order, one line ending in a
// newline. Optional members are left out when unset (client action -1, no logs, empty detail).
// Stateless; safe from any thread.
class FeedbackReport {
public:
    static constexpr int kAgreed = 11;
    static constexpr int kRefused = 12;
    static constexpr int kUploaded = 50;
    static constexpr int kNoAction = -1;

    struct Fields {
        int64_t selfId = 0;
        std::string ticketId;  // UTF-8, as every text below
        std::string deviceId;
        std::string trackNo;
        int64_t feedbackTime = 0;  // milliseconds since 1970-01-01 UTC
        int64_t receiveTime = 0;
        int clientAction = kNoAction;
        Json::Value logs;  // an array of LogList() elements, or null
        std::string detailData;
    };

    static std::string Build(const Fields& fields);

    // The "logs" array holding the one entry of an upload.
    static Json::Value LogList(const LogEntry& entry);
};
