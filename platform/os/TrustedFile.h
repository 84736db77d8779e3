#pragma once

#include <cstddef>
#include <string>

namespace os {

// Reads a small configuration file that decides what this installation trusts (for example the
// publishers whose installers may run). Such a file counts only when no one but its owner can change it:
// a regular file (links followed) owned by this user or by root that neither the group nor others may
// write. The checks run on the opened descriptor, so the file read is the file checked. Safe from any
// thread.
class TrustedFile {
public:
    enum class Status {
        kMissing,  // no file at the path: the caller's default applies
        kRefused,  // a file is there but may not be trusted (see reason)
        kRead,     // text holds the whole file
    };
    struct Result {
        Status status = Status::kMissing;
        std::string text;
        std::string reason;  // why a file was refused
    };

    // Files larger than `maxBytes` are refused: such a file is no configuration of ours.
    static Result Read(const std::string& path, size_t maxBytes = 64 * 1024);
};

}  // namespace os
