#pragma once

#include <string>
#include <string_view>

namespace os {

// Replaces whole files so that readers see either the old or the new content, never a part.
class AtomicFile {
public:
    // Writes `text` to a new owner-only (0600) file beside `path` whose name no other write uses, even
    // in another process, flushes it to disk and renames it over `path`. Two writers at once each
    // rename only their own complete file: the last rename wins. False on failure (logged); the
    // temporary file is then removed and `path` is unchanged.
    static bool Replace(const std::string& path, std::string_view text);
};

}  // namespace os
