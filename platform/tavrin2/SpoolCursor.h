#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/FileIdentity.h"

namespace tavrin2 {

// Where a spool file stands, in absolute positions (bytes since the spool began).
struct SpoolPosition {
    uint64_t acknowledged = 0;  // end of the last line the collector acknowledged
    uint64_t base = 0;          // position of the file's first byte
    // Everything before this position was removed to make room; the context lines carried at the
    // head of the file fill [base, kept).
    uint64_t kept = 0;
    // The spool file these positions describe; nullopt in a cursor written before files were named,
    // which is taken to describe whatever file is there.
    std::optional<os::FileIdentity> file;
};

// The cursor file "events.cursor", one entry a line: "ACKNOWLEDGED BASE KEPT DEVICE INODE" (older
// cursors hold "ACKNOWLEDGED BASE"). Each entry names the spool file it describes, so positions are
// never applied to another file: while the oldest lines are being removed, the cursor holds an entry
// for the file in place and one for its replacement, and whichever of the two is in place after a
// crash finds its own. The caller holds "events.lock".
class SpoolCursor {
public:
    explicit SpoolCursor(std::string path);

    // The entry for the spool file `current`. A cursor that names no such file (missing, or the spool
    // replaced from outside) starts that file again from its beginning; the collector drops repeats.
    SpoolPosition Read(const std::optional<os::FileIdentity>& current) const;
    // Replaces the cursor with `entries`, the first the one older readers take; false on failure.
    bool Write(const std::vector<SpoolPosition>& entries) const;

private:
    std::string m_path;
};

}  // namespace tavrin2
