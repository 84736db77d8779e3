#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SpoolCursor.h"
#include "SpoolLine.h"
#include "os/AppendFile.h"
#include "os/FileLock.h"

namespace tavrin2 {

// A spool folder: "events.jsonl" (the lines, only ever appended to whole, mode 0600),
// "events.cursor" (the end of the last line the collector acknowledged, see SpoolCursor) and
// "events.lock", which serialises every change among the objects and processes that share the
// folder. Positions are absolute: bytes since the spool began, so they stay valid when the oldest
// lines are removed.
//
// One object is used by one thread; the spool writer and the poster each have their own. Failures
// are logged where they happen (debug output) and show in the results.
class SpoolFile {
public:
    // `losses`, when given, formats the drop records that removing unacknowledged lines writes into
    // the new file itself, so a crash cannot lose the record of what went; without it the caller
    // records them (AppendOutcome).
    explicit SpoolFile(std::filesystem::path folder, const SpoolLineWriter* losses = nullptr);

    struct AppendOutcome {
        bool written = false;
        uint64_t capDropped = 0;     // unacknowledged events removed to keep within the cap
        uint64_t incompleteCut = 0;  // bytes of a line cut short (by a crash) removed before writing
        // Drop records not yet acknowledged that making room removed, by reason: what they counted
        // must be recorded again.
        std::map<std::string, uint64_t> removedLosses;
        bool lossesRecorded = false;  // the two above are already in the spool as drop records
    };
    // Appends whole lines (each ending in '\n') with one write: all or nothing. A line left
    // incomplete by a writer that died is removed first. Keeps the file within `cap` by first
    // removing the oldest whole lines (down to three quarters of the cap), writing again at the head
    // the context lines that unacknowledged events left in the file still name. `context`, the
    // caller's context line in force where `lines` begin, goes before them when the file is not the
    // one this object last wrote to (its own removal of lines, or another writer's, may have taken
    // it out).
    AppendOutcome Append(std::string_view lines, uint64_t cap, std::string_view context = {});

    struct Span {
        std::vector<std::string> lines;  // without their '\n'
        std::vector<uint64_t> ends;      // absolute position after each line
        uint64_t kept = 0;               // lines before this position were removed to make room
    };
    // Complete lines from the cursor on, at most `maxLines` and about `maxBytes`; empty when the
    // collector has acknowledged everything. nullopt when the spool cannot be read.
    std::optional<Span> ReadUnacknowledged(std::size_t maxLines, std::size_t maxBytes);
    // The last context line of each run before the cursor: the events after it may name them.
    std::vector<std::string> AcknowledgedContextLines();
    // Moves the cursor to `end` unless it is already there or beyond, or the lines before `end` were
    // removed to make room meanwhile. `removedBefore`, when given, learns first (under the lock) the
    // position before which lines were removed: an event ending there or earlier was counted lost as
    // "spool full". False on failure.
    // `readKept` is the Span's `kept`: positions read before lines were removed cannot be told from
    // those of the lines carried since.
    bool Acknowledge(uint64_t end, uint64_t readKept,
                     const std::function<void(uint64_t)>& removedBefore = {});
    // Waits for "events.lock" only until the steady-clock ticks in `deadline` (nullptr: no limit).
    void SetDeadline(const std::atomic<int64_t>* deadline) { m_deadline = deadline; }

    const std::filesystem::path& Folder() const { return m_folder; }

private:
    bool EnsureFolder();
    // True with `replaced` set when the open file had been replaced by another.
    bool EnsureOpenLocked(bool& replaced);
    SpoolPosition ReadCursorLocked() const;
    // Removes the oldest lines so that `incoming` more bytes fit; notes what went in `outcome`.
    bool MakeRoomLocked(uint64_t size, uint64_t incoming, uint64_t cap, AppendOutcome& outcome);
    // Writes the kept part of the file after the lines carried at its head; returns the head's size.
    std::optional<uint64_t> WriteTrimmedLocked(const std::string& path, std::istream& in, uint64_t cut,
                                               const std::vector<std::string>& head);

    std::filesystem::path m_folder;
    std::string m_linesPath;
    SpoolCursor m_cursor;
    const SpoolLineWriter* m_losses;
    os::FileLock m_lock;
    const std::atomic<int64_t>* m_deadline = nullptr;
    os::AppendFile m_file;
    bool m_wasOpen = false;
};

}  // namespace tavrin2
