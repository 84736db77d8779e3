#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/AppendFile.h"
#include "os/FileLock.h"

namespace tavrin2 {

// A spool folder: "events.jsonl" (the lines, only ever appended to whole, mode 0600),
// "events.cursor" (the end of the last line the collector acknowledged) and "events.lock", which
// serialises every change among the objects and processes that share the folder. Positions are
// absolute: bytes since the spool began, so they stay valid when the oldest lines are removed.
//
// One object is used by one thread; the spool writer and the poster each have their own. Failures
// are logged where they happen (debug output) and show in the results.
class SpoolFile {
public:
    explicit SpoolFile(std::filesystem::path folder);

    struct AppendOutcome {
        bool written = false;
        uint64_t capDropped = 0;     // unacknowledged events removed to keep within the cap
        uint64_t incompleteCut = 0;  // bytes of a line cut short (by a crash) removed on opening
        // Drop records not yet acknowledged that making room removed, by reason: what they counted
        // must be recorded again.
        std::map<std::string, uint64_t> removedLosses;
    };
    // Appends whole lines (each ending in '\n') with one write: all or nothing. Keeps the file
    // within `cap` by first removing the oldest whole lines (down to three quarters of the cap),
    // writing again at the head the last context line of each run that lost lines.
    AppendOutcome Append(std::string_view lines, uint64_t cap);

    struct Span {
        std::vector<std::string> lines;  // without their '\n'
        std::vector<uint64_t> ends;      // absolute position after each line
    };
    // Complete lines from the cursor on, at most `maxLines` and about `maxBytes`; empty when the
    // collector has acknowledged everything. nullopt when the spool cannot be read.
    std::optional<Span> ReadUnacknowledged(std::size_t maxLines, std::size_t maxBytes);
    // The last context line of each run before the cursor: the events after it may name them.
    std::vector<std::string> AcknowledgedContextLines();
    // Moves the cursor to `end` unless it is already there or beyond.
    bool Acknowledge(uint64_t end);

    const std::filesystem::path& Folder() const { return m_folder; }

private:
    struct Cursor {
        uint64_t acknowledged = 0;
        uint64_t base = 0;  // absolute position of the file's first byte
    };

    bool EnsureFolder();
    bool EnsureOpenLocked(AppendOutcome& outcome);
    Cursor ReadCursorLocked() const;
    bool WriteCursorLocked(const Cursor& cursor) const;
    // Removes the oldest lines so that `incoming` more bytes fit; notes what went in `outcome`.
    bool MakeRoomLocked(uint64_t size, uint64_t incoming, uint64_t cap, AppendOutcome& outcome);

    std::filesystem::path m_folder;
    std::string m_linesPath;
    std::string m_cursorPath;
    os::FileLock m_lock;
    os::AppendFile m_file;
};

}  // namespace tavrin2
