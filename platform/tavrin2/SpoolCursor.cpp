/*
 * Reads and writes the cursor file, one entry a line as "ACKNOWLEDGED BASE", optionally followed
 * by "KEPT DEVICE INODE". Read returns the first well-formed entry that names no file or the given
 * one. Otherwise it restarts at the base of the first well-formed entry, or at zero. Write fills a
 * temporary file beside the cursor and renames it over the cursor.
 */
#include "SpoolCursor.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "os/DebugSink.h"

namespace tavrin2 {
namespace {

std::optional<SpoolPosition> ParseEntry(const std::string& line) {
    std::istringstream in(line);
    SpoolPosition entry;
    // An entry whose acknowledged position lies before its base is rejected, as is one without
    // both numbers.
    if (!(in >> entry.acknowledged >> entry.base) || entry.acknowledged < entry.base) return std::nullopt;
    os::FileIdentity file;
    // Old two-field entries fall to the else branch: with nothing removed, kept equals base.
    if (in >> entry.kept >> file.device >> file.inode) {
        if (entry.kept < entry.base) return std::nullopt;
        entry.file = file;
    } else {
        entry.kept = entry.base;
    }
    return entry;
}

}  // namespace

SpoolCursor::SpoolCursor(std::string path) : m_path(std::move(path)) {}

SpoolPosition SpoolCursor::Read(const std::optional<os::FileIdentity>& current) const {
    std::ifstream in(m_path);
    std::optional<SpoolPosition> first;
    for (std::string line; std::getline(in, line);) {
        const auto entry = ParseEntry(line);
        if (!entry) continue;
        if (!entry->file || entry->file == current) {
            // An entry of an older cursor is bound to the file from its next write on.
            SpoolPosition found = *entry;
            found.file = current;
            return found;
        }
        // When no entry matches, the first valid one for another file supplies the base to restart
        // from.
        if (!first) first = entry;
    }
    SpoolPosition start;
    if (first) start.base = start.acknowledged = start.kept = first->base;
    start.file = current;
    return start;
}

bool SpoolCursor::Write(const std::vector<SpoolPosition>& entries) const {
    const std::string temporary = m_path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const SpoolPosition& entry : entries) {
            out << entry.acknowledged << ' ' << entry.base;
            // An entry without a file is written in the two-field form, dropping `kept`.
            if (entry.file) out << ' ' << entry.kept << ' ' << entry.file->device << ' ' << entry.file->inode;
            out << '\n';
        }
        out.flush();
        if (!out) {
            os::DebugOutput("[tavrin2] cannot write the spool cursor " + temporary);
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, m_path, error);
    if (error) {
        os::DebugOutput("[tavrin2] cannot write the spool cursor " + m_path + ": " + error.message());
        return false;
    }
    return true;
}

}  // namespace tavrin2
