#include "SpoolFile.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include "SpoolLine.h"
#include "os/DebugSink.h"

namespace tavrin2 {
namespace {

namespace fs = std::filesystem;

constexpr char kLinesName[] = "events.jsonl";
constexpr char kCursorName[] = "events.cursor";
constexpr char kLockName[] = "events.lock";

// Reads complete lines from `in`; false at the end or before a line without its '\n'.
bool ReadCompleteLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    return !in.eof();
}

}  // namespace

SpoolFile::SpoolFile(fs::path folder)
    : m_folder(std::move(folder)),
      m_linesPath((m_folder / kLinesName).string()),
      m_cursorPath((m_folder / kCursorName).string()),
      m_lock((m_folder / kLockName).string()) {}

bool SpoolFile::EnsureFolder() {
    std::error_code error;
    if (fs::is_directory(m_folder, error)) return true;
    // The events name the user; keep them to the user.
    if (fs::create_directories(m_folder, error)) fs::permissions(m_folder, fs::perms::owner_all, error);
    if (!fs::is_directory(m_folder, error)) {
        os::DebugOutput("[tavrin2] cannot create the spool folder " + m_folder.string());
        return false;
    }
    return true;
}

bool SpoolFile::EnsureOpenLocked(AppendOutcome& outcome) {
    // Another logger may have replaced the file while making room.
    if (m_file.IsOpen() && m_file.IsCurrent(m_linesPath)) return true;
    m_file.Close();
    if (!m_file.Open(m_linesPath)) return false;
    const auto cut = m_file.CutIncompleteLastLine();
    if (!cut) {
        m_file.Close();
        return false;
    }
    outcome.incompleteCut = *cut;
    return true;
}

SpoolFile::AppendOutcome SpoolFile::Append(std::string_view lines, uint64_t cap) {
    AppendOutcome outcome;
    if (!EnsureFolder()) return outcome;
    os::FileLockGuard guard(m_lock);
    if (!guard.Held() || !EnsureOpenLocked(outcome)) return outcome;
    const auto size = m_file.Size();
    if (!size) return outcome;
    if (*size + lines.size() > cap) {
        if (!MakeRoomLocked(*size, lines.size(), cap, outcome)) return outcome;
        AppendOutcome reopened;
        if (!EnsureOpenLocked(reopened)) return outcome;
    }
    outcome.written = m_file.Append(lines);
    return outcome;
}

bool SpoolFile::MakeRoomLocked(uint64_t size, uint64_t incoming, uint64_t cap, AppendOutcome& outcome) {
    const uint64_t keep = cap / 4 * 3 > incoming ? cap / 4 * 3 - incoming : 0;
    Cursor cursor = ReadCursorLocked();
    std::ifstream in(m_linesPath, std::ios::binary);
    if (!in) return false;
    // The removed lines: count the events and losses not yet acknowledged, keep each run's last context.
    uint64_t cut = 0;
    std::map<std::string, std::string> contexts;
    std::string line;
    while (size - cut > keep && ReadCompleteLine(in, line)) {
        const SpoolLineHead head = ReadSpoolLineHead(line);
        const bool unacknowledged = cursor.base + cut >= cursor.acknowledged;
        if (head.kind == SpoolLineKind::kEvent && unacknowledged) ++outcome.capDropped;
        if (head.kind == SpoolLineKind::kDrop && unacknowledged) {
            const SpoolDrop drop = ReadSpoolDrop(line);
            outcome.removedLosses[drop.reason] += drop.dropped;
        }
        if (head.kind == SpoolLineKind::kContext) contexts[std::string(head.instance)] = line;
        cut += line.size() + 1;
    }
    const std::string temporary = m_linesPath + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        uint64_t head = 0;
        for (const auto& [instance, context] : contexts) {
            out << context << '\n';
            head += context.size() + 1;
        }
        if (in && cut < size) out << in.rdbuf();
        out.flush();
        if (!out) {
            os::DebugOutput("[tavrin2] cannot make room in the spool " + m_linesPath);
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
        const uint64_t oldEnd = cursor.base + cut;
        const uint64_t newBase = oldEnd - head;
        if (cursor.acknowledged < oldEnd) cursor.acknowledged = newBase;
        cursor.base = newBase;
    }
    std::error_code error;
    fs::rename(temporary, m_linesPath, error);
    if (error) {
        os::DebugOutput("[tavrin2] cannot replace the spool " + m_linesPath + ": " + error.message());
        fs::remove(temporary, error);
        return false;
    }
    m_file.Close();
    WriteCursorLocked(cursor);
    return true;
}

SpoolFile::Cursor SpoolFile::ReadCursorLocked() const {
    Cursor cursor;
    std::ifstream in(m_cursorPath);
    if (!(in >> cursor.acknowledged >> cursor.base) || cursor.acknowledged < cursor.base) {
        cursor = Cursor{};
    }
    return cursor;
}

bool SpoolFile::WriteCursorLocked(const Cursor& cursor) const {
    const std::string temporary = m_cursorPath + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << cursor.acknowledged << ' ' << cursor.base << '\n';
        out.flush();
        if (!out) {
            os::DebugOutput("[tavrin2] cannot write the spool cursor " + temporary);
            return false;
        }
    }
    std::error_code error;
    fs::rename(temporary, m_cursorPath, error);
    if (error) {
        os::DebugOutput("[tavrin2] cannot write the spool cursor " + m_cursorPath + ": " + error.message());
        return false;
    }
    return true;
}

std::optional<SpoolFile::Span> SpoolFile::ReadUnacknowledged(std::size_t maxLines, std::size_t maxBytes) {
    Span span;
    std::error_code error;
    if (!fs::exists(m_linesPath, error)) return span;
    os::FileLockGuard guard(m_lock);
    if (!guard.Held()) return std::nullopt;
    Cursor cursor = ReadCursorLocked();
    std::ifstream in(m_linesPath, std::ios::binary);
    if (!in) return std::nullopt;
    const uint64_t size = fs::file_size(m_linesPath, error);
    if (error) return std::nullopt;
    uint64_t offset = cursor.acknowledged - cursor.base;
    // A spool replaced from outside starts again from its beginning; the collector drops repeats.
    if (offset > size) {
        offset = 0;
        cursor.acknowledged = cursor.base;
        WriteCursorLocked(cursor);
    }
    in.seekg(static_cast<std::streamoff>(offset));
    uint64_t position = cursor.base + offset;
    std::size_t bytes = 0;
    std::string line;
    while (span.lines.size() < maxLines && bytes < maxBytes && ReadCompleteLine(in, line)) {
        position += line.size() + 1;
        bytes += line.size() + 1;
        span.ends.push_back(position);
        span.lines.push_back(std::move(line));
    }
    return span;
}

std::vector<std::string> SpoolFile::AcknowledgedContextLines() {
    std::vector<std::string> lines;
    os::FileLockGuard guard(m_lock);
    if (!guard.Held()) return lines;
    const Cursor cursor = ReadCursorLocked();
    std::ifstream in(m_linesPath, std::ios::binary);
    std::map<std::string, std::string> contexts;
    uint64_t position = cursor.base;
    std::string line;
    while (position < cursor.acknowledged && ReadCompleteLine(in, line)) {
        position += line.size() + 1;
        const SpoolLineHead head = ReadSpoolLineHead(line);
        if (head.kind == SpoolLineKind::kContext) contexts[std::string(head.instance)] = line;
    }
    for (auto& [instance, context] : contexts) lines.push_back(std::move(context));
    return lines;
}

bool SpoolFile::Acknowledge(uint64_t end) {
    os::FileLockGuard guard(m_lock);
    if (!guard.Held()) return false;
    Cursor cursor = ReadCursorLocked();
    if (cursor.acknowledged >= end) return true;
    // Lines removed to make room meanwhile are gone either way.
    cursor.acknowledged = std::max(end, cursor.base);
    return WriteCursorLocked(cursor);
}

}  // namespace tavrin2
