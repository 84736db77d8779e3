#pragma once

#include <cstdint>

// Outcome of a request; the same values are used by every class of the client.
enum RequestStatus : int32_t {
    REQUEST_CREATED = 0,
    REQUEST_RUNNING = 1,
    REQUEST_QUEUED = 2,
    REQUEST_FAILED = 3,
    REQUEST_TIMEOUT = 4,
    REQUEST_INCOMPLETE = 5,
    REQUEST_SUCCEEDED = 6,
    REQUEST_NOT_INITIALIZED = 7,
    REQUEST_CANCELED = 8,
    REQUEST_SKIPPED = 9,
    REQUEST_NOT_FOUND = 12,
    REQUEST_LOCKED = 13,
    REQUEST_FILE_ERROR = 14,
    REQUEST_RANGE_ERROR = 15,
    REQUEST_NO_CONNECTION = 16,
    REQUEST_BUSY = 17,
    REQUEST_RENAME_FAILED = 18,
    REQUEST_UNAUTHORIZED = 22,
    REQUEST_PREPARE_FAILED = 24,
    // The body grew past the request's m_maxBodyBytes; the transfer was ended there.
    REQUEST_TOO_LARGE = 25,
};

// Which transfer direction a request reports progress for.
enum ProgressFlag : int32_t {
    PROGRESS_NONE = 0,
    PROGRESS_DOWNLOAD = 1,
    PROGRESS_UPLOAD = 2,
};
