#pragma once

#include <cstddef>

namespace os {
class LocalSocket;
}

// Writes one fixed-size record to a connected pipe and says how it went. The write is synchronous: when
// it returns, the system no longer reads from `data`, whatever the outcome.
enum class RecordWriteResult {
    Written,
    TimedOut,    // nothing could be written within the time-out
    Partial,     // the time-out or an error came after part of the record: the stream is out of step
    PeerClosed,  // the other end is gone
    Failed,      // the socket is not connected, or another error
};

RecordWriteResult WriteRecord(os::LocalSocket& socket, const void* data, size_t size, int timeoutMs);
