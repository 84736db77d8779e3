/*
 * Wraps std::filesystem for callers that pass wide-string paths, converting each one to a narrow
 * path and reporting the outcome as a bool instead of an exception or error code. Copy creates the
 * target's parent folders and then walks the source through CopyTree, which refuses symbolic links
 * and special files, recreates folders, and lands each regular file through ReplaceAtomically.
 * ReplaceAtomically writes a hidden sibling copy and renames it over the target. Some failures are
 * logged through os::DebugOutput before false is returned.
 */
#include "FileHelper.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "StringConvert.h"
#include "os/DebugSink.h"
#include "os/Process.h"

namespace fs = std::filesystem;

namespace {

fs::path ToPath(const std::wstring& path) { return fs::path(WStringToString(path)); }

// A name beside `target` for a copy that is not finished yet.
fs::path SiblingTemporary(const fs::path& target) {
    // The process id plus a counter shared by all threads keep names distinct for concurrent
    // copies of one target; a first copy to report.txt by process 4711 uses
    // ".report.txt.copy-4711-0".
    static std::atomic<unsigned> counter{0};
    return target.parent_path() /
           ("." + target.filename().string() + ".copy-" + std::to_string(os::Process::CurrentId()) + "-" +
            std::to_string(counter++));
}

// Puts a copy of the file `from` in place of `to` in one step: the copy is made beside `to` and
// renamed over it, so `to` is at every moment either the old file or the whole new one. A file that
// replaces another keeps the permissions of the one it replaces.
bool ReplaceAtomically(const fs::path& from, const fs::path& to, bool overwrite) {
    std::error_code error;
    // symlink_status does not follow links, so a link at `to` counts as existing and, with
    // overwrite set, the link itself is renamed over instead of being written through.
    const fs::file_status existing = fs::symlink_status(to, error);
    // A folder in the way is never replaced, even with overwrite set.
    if (fs::exists(existing) && (!overwrite || fs::is_directory(existing))) {
        return false;
    }
    const fs::path temporary = SiblingTemporary(to);
    // Permissions carry over only when the old target was a regular file; a failed copy_file sets
    // `error` and skips this step.
    if (fs::copy_file(from, temporary, error) && fs::is_regular_file(existing)) {
        fs::permissions(temporary, existing.permissions(), fs::perm_options::replace, error);
    }
    // Any error from the copy or the permission change skips the rename, so `to` stays untouched.
    if (!error) {
        fs::rename(temporary, to, error);
    }
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

bool CopyTree(const fs::path& from, const fs::path& to, bool overwrite) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(from, error);
    if (error) {
        return false;
    }
    if (fs::is_symlink(status)) {
        // A link would make the copy read (or later write) whatever it points at, anywhere.
        os::DebugOutput("[FileHelper] not copying the symbolic link " + from.string());
        return false;
    }
    if (fs::is_directory(status)) {
        fs::create_directories(to, error);
        // create_directories also succeeds when the path already exists, so the is_directory check
        // is what rejects a regular file at `to`.
        if (error || !fs::is_directory(to, error)) {
            return false;
        }
        bool ok = true;
        for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
            // CopyTree runs before `&& ok`, so a failed entry does not stop the remaining entries
            // from being copied, yet the folder still reports false.
            ok = CopyTree(it->path(), to / it->path().filename(), overwrite) && ok;
        }
        // An iteration error ends the loop early and makes the whole folder report false.
        return ok && !error;
    }
    if (!fs::is_regular_file(status)) {
        os::DebugOutput("[FileHelper] not copying " + from.string() + ": not a file or folder");
        return false;
    }
    return ReplaceAtomically(from, to, overwrite);
}

}  // namespace

bool FileHelper::IsItemExist(const std::wstring& path) {
    try {
        std::error_code error;
        // A dangling symbolic link counts as existing, because only the link itself is examined.
        return !path.empty() && fs::exists(fs::symlink_status(ToPath(path), error));
    } catch (...) {
        return false;
    }
}

bool FileHelper::CreateDirectoryRecursive(const std::wstring& path) {
    try {
        if (path.empty()) {
            return false;
        }
        std::error_code error;
        const fs::path target = ToPath(path);
        fs::create_directories(target, error);
        // True also when the folder already existed; false when the path names a file.
        return fs::is_directory(target, error);
    } catch (...) {
        return false;
    }
}

bool FileHelper::DeleteDirectory(const std::wstring& path, bool recursive) {
    try {
        if (path.empty()) {
            return false;
        }
        std::error_code error;
        const fs::path target = ToPath(path);
        const fs::file_status status = fs::symlink_status(target, error);
        // A missing path counts as already deleted. A link to a folder is not a folder under
        // symlink_status, so it is refused instead of being removed through.
        if (!fs::exists(status)) {
            return true;
        }
        if (!fs::is_directory(status)) {
            return false;
        }
        if (recursive) {
            fs::remove_all(target, error);
        } else {
            // A non-recursive remove fails on a folder that is not empty, which is logged and
            // returns false.
            fs::remove(target, error);
        }
        if (error) {
            os::DebugOutput("[FileHelper] cannot delete " + target.string() + ": " + error.message());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool FileHelper::Copy(const std::wstring& from, const std::wstring& to, bool overwrite) {
    try {
        if (from.empty() || to.empty()) {
            return false;
        }
        const fs::path source = ToPath(from);
        const fs::path target = ToPath(to);
        std::error_code error;
        if (target.has_parent_path()) {
            // The error is not checked here; a missing parent surfaces when CopyTree fails.
            fs::create_directories(target.parent_path(), error);
        }
        if (!CopyTree(source, target, overwrite)) {
            os::DebugOutput("[FileHelper] copy failed: " + source.string() + " -> " + target.string());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}
