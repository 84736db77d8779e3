#pragma once

#include <string>
#include <string_view>

namespace os {

// Replaces whole files so that readers see either the old or the new content, never a part.
class AtomicFile {
public:
    // Whether a replacement is flushed to the disk before it returns. kUnflushed keeps every guarantee
    // against other processes and a killed writer (the name holds the old or the whole new file), but a
    // power cut may lose the new file: for files that are rebuilt, or checked again before use.
    enum class Flush { kToDisk, kUnflushed };

    // Writes `text` to a new owner-only (0600) file beside `path` whose name no other write uses, even
    // in another process, flushes it to disk and renames it over `path`. Two writers at once each
    // rename only their own complete file: the last rename wins. False on failure (logged); the
    // temporary file is then removed and `path` is unchanged. The temporary files of `path` that writers
    // killed before their rename left behind (their processes have ended) are removed first.
    static bool Replace(const std::string& path, std::string_view text, Flush flush = Flush::kToDisk);
    // Puts the complete file `from` at `to` (the same volume), replacing what is there: its bytes reach
    // the disk before the rename, and the rename before this returns, so that `to` holds the old file or
    // all of the new one even after a crash or a power cut. False on failure (logged); `from` is then
    // still where it was and `to` unchanged. kUnflushed only renames (neither the file nor the folder is
    // flushed).
    static bool MoveIntoPlace(const std::string& from, const std::string& to, Flush flush = Flush::kToDisk);
};

}  // namespace os
