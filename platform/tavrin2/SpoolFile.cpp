#include "SpoolFile.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "SpoolLine.h"
#include "os/DebugSink.h"
#include "os/OutputFile.h"

namespace tavrin2 {
namespace {

namespace fs = std::filesystem;

constexpr char kLinesName[] = "events.jsonl";
constexpr char kCursorName[] = "events.cursor";
constexpr char kLockName[] = "events.lock";
constexpr std::size_t kCopyBlock = 1 << 20;

using ContextKey = std::pair<std::string, uint64_t>;  // run and number

// Reads complete lines from `in`; false at the end or before a line without its '\n'.
bool ReadCompleteLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    return !in.eof();
}

}  // namespace

SpoolFile::SpoolFile(fs::path folder, const SpoolLineWriter* losses)
    : m_folder(std::move(folder)),
      m_linesPath((m_folder / kLinesName).string()),
      m_cursor((m_folder / kCursorName).string()),
      m_losses(losses),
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

bool SpoolFile::EnsureOpenLocked(bool& replaced) {
    // Another logger may have replaced the file while making room.
    if (m_file.IsOpen() && m_file.IsCurrent(m_linesPath)) return true;
    replaced = m_wasOpen;
    m_file.Close();
    if (!m_file.Open(m_linesPath)) return false;
    m_wasOpen = true;
    return true;
}

SpoolFile::AppendOutcome SpoolFile::Append(std::string_view lines, uint64_t cap, std::string_view context) {
    AppendOutcome outcome;
    if (!EnsureFolder()) return outcome;
    os::FileLockGuard guard(m_lock, m_deadline);
    bool replaced = false;
    if (!guard.Held() || !EnsureOpenLocked(replaced)) return outcome;
    // A writer killed mid-write (a short write on a fatal signal) leaves part of a line, which the
    // next line would otherwise complete into garbage; any writer may be next, so each one looks.
    const auto cut = m_file.CutIncompleteLastLine();
    if (!cut) return outcome;
    outcome.incompleteCut = *cut;
    const auto size = m_file.Size();
    if (!size) return outcome;
    std::string withContext;
    if (*size + context.size() + lines.size() > cap) {
        if (!MakeRoomLocked(*size, context.size() + lines.size(), cap, outcome)) return outcome;
        if (!EnsureOpenLocked(replaced)) return outcome;
        replaced = true;
    }
    if (replaced && !context.empty()) {
        withContext.reserve(context.size() + lines.size());
        withContext.append(context).append(lines);
        lines = withContext;
    }
    outcome.written = m_file.Append(lines);
    return outcome;
}

bool SpoolFile::MakeRoomLocked(uint64_t size, uint64_t incoming, uint64_t cap, AppendOutcome& outcome) {
    const uint64_t keep = cap / 4 * 3 > incoming ? cap / 4 * 3 - incoming : 0;
    const auto identity = os::IdentityOf(m_linesPath);
    SpoolPosition cursor = ReadCursorLocked();
    std::ifstream in(m_linesPath, std::ios::binary);
    if (!in || !identity) return false;
    // The removed lines: count the events and losses not yet acknowledged, keep the context lines.
    // Counted apart, and reported only once they are gone.
    AppendOutcome removed;
    uint64_t cut = 0;
    std::map<ContextKey, std::string> removedContexts;
    std::string line;
    while (size - cut > keep && ReadCompleteLine(in, line)) {
        const SpoolLineHead head = ReadSpoolLineHead(line);
        const bool unacknowledged = cursor.base + cut >= cursor.acknowledged;
        if (head.kind == SpoolLineKind::kEvent && unacknowledged) ++removed.capDropped;
        if (head.kind == SpoolLineKind::kDrop && unacknowledged) {
            const SpoolDrop drop = ReadSpoolDrop(line);
            removed.removedLosses[drop.reason] += drop.dropped;
        }
        if (head.kind == SpoolLineKind::kContext)
            removedContexts[{std::string(head.instance), head.context}] = line;
        cut += line.size() + 1;
    }
    const uint64_t oldEnd = cursor.base + cut;
    // Only the contexts that kept events name are carried, so that every event in the file still
    // follows its context; the runs whose events all went leave nothing behind.
    std::set<ContextKey> named;
    while (ReadCompleteLine(in, line)) {
        const SpoolLineHead head = ReadSpoolLineHead(line);
        if (head.kind != SpoolLineKind::kEvent) continue;
        ContextKey key{std::string(head.instance), head.context};
        if (removedContexts.count(key) > 0) named.insert(std::move(key));
    }
    std::vector<std::string> head;
    for (const ContextKey& key : named) head.push_back(std::move(removedContexts[key]));
    if (m_losses) {
        std::map<std::string, uint64_t> losses = removed.removedLosses;
        if (removed.capDropped > 0) losses["spool full"] += removed.capDropped;
        for (const auto& [reason, count] : losses) {
            head.emplace_back();
            m_losses->AppendDrop(head.back(), count, reason);
            head.back().pop_back();  // its '\n' is added with the others
        }
    }
    in.clear();

    const std::string temporary = m_linesPath + ".tmp";
    const auto written = WriteTrimmedLocked(temporary, in, cut, head);
    if (!written) return false;
    SpoolPosition next;
    next.base = oldEnd - *written;
    next.kept = oldEnd;
    next.acknowledged = cursor.acknowledged < oldEnd ? next.base : cursor.acknowledged;
    next.file = os::IdentityOf(temporary);
    cursor.file = identity;
    // The new positions are in the cursor before the new file takes its name: a crash on either side
    // of the rename leaves an entry for the file then in place.
    std::error_code error;
    if (!next.file || !m_cursor.Write({cursor, next})) {
        os::DebugOutput("[tavrin2] cannot make room in the spool " + m_linesPath +
                        ": the cursor is not written");
        fs::remove(temporary, error);
        return false;
    }
    fs::rename(temporary, m_linesPath, error);
    if (error) {
        os::DebugOutput("[tavrin2] cannot replace the spool " + m_linesPath + ": " + error.message());
        fs::remove(temporary, error);
        return false;
    }
    m_file.Close();
    // Only tidies up: the entry for the new file is already there.
    m_cursor.Write({next});
    outcome.capDropped = removed.capDropped;
    outcome.removedLosses = std::move(removed.removedLosses);
    outcome.lossesRecorded = m_losses != nullptr;
    return true;
}

std::optional<uint64_t> SpoolFile::WriteTrimmedLocked(const std::string& path, std::istream& in, uint64_t cut,
                                                      const std::vector<std::string>& head) {
    auto out = os::OutputFile::Create(path);  // owner-only from the start
    if (!out) return std::nullopt;
    uint64_t at = 0;
    bool good = true;
    for (const std::string& context : head) {
        good = good && out->WriteAt(at, context.data(), context.size()) &&
               out->WriteAt(at + context.size(), "\n", 1);
        at += context.size() + 1;
    }
    const uint64_t headSize = at;
    in.seekg(static_cast<std::streamoff>(cut));
    std::string block(kCopyBlock, '\0');
    while (good && in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        good = out->WriteAt(at, block.data(), got);
        at += got;
    }
    if (!good || !in.eof()) {
        os::DebugOutput("[tavrin2] cannot make room in the spool " + m_linesPath);
        std::error_code ignored;
        fs::remove(path, ignored);
        return std::nullopt;
    }
    return headSize;
}

SpoolPosition SpoolFile::ReadCursorLocked() const { return m_cursor.Read(os::IdentityOf(m_linesPath)); }

std::optional<SpoolFile::Span> SpoolFile::ReadUnacknowledged(std::size_t maxLines, std::size_t maxBytes) {
    Span span;
    std::error_code error;
    if (!fs::exists(m_linesPath, error)) return span;
    os::FileLockGuard guard(m_lock, m_deadline);
    if (!guard.Held()) return std::nullopt;
    SpoolPosition cursor = ReadCursorLocked();
    std::ifstream in(m_linesPath, std::ios::binary);
    if (!in) return std::nullopt;
    const uint64_t size = fs::file_size(m_linesPath, error);
    if (error) return std::nullopt;
    uint64_t offset = cursor.acknowledged - cursor.base;
    // A spool cut back from outside starts again from its beginning; the collector drops repeats.
    if (offset > size) {
        offset = 0;
        cursor.acknowledged = cursor.base;
        m_cursor.Write({cursor});
    }
    in.seekg(static_cast<std::streamoff>(offset));
    uint64_t position = cursor.base + offset;
    span.kept = cursor.kept;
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
    os::FileLockGuard guard(m_lock, m_deadline);
    if (!guard.Held()) return lines;
    const SpoolPosition cursor = ReadCursorLocked();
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

bool SpoolFile::Acknowledge(uint64_t end, uint64_t readKept,
                            const std::function<void(uint64_t)>& removedBefore) {
    os::FileLockGuard guard(m_lock, m_deadline);
    if (!guard.Held()) return false;
    SpoolPosition cursor = ReadCursorLocked();
    if (removedBefore) removedBefore(cursor.kept);
    // Lines removed to make room meanwhile are gone either way; their positions now belong to the
    // lines carried at the head, where the cursor must not land.
    const bool removedSinceRead = cursor.kept != readKept;
    if (cursor.acknowledged >= end || (removedSinceRead && end < cursor.kept)) return true;
    cursor.acknowledged = end;
    return m_cursor.Write({cursor});
}

}  // namespace tavrin2
