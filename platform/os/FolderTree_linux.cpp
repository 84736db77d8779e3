/*
 * Lists and opens files below a root descriptor with the *at calls, so each step resolves against
 * a folder that is already open rather than against a path string. List recurses through
 * ListFolder: SortedNames reads each folder's names, fstatat classifies each name without
 * following links, and OpenBelow descends one name at a time. OpenFile repeats that descent along
 * the parts of a relative path, sharing only the root descriptor, which it only reads.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "os/DebugSink.h"
#include "os/FolderTree.h"

namespace os {
namespace {

// Deeper trees are cut off rather than run the process out of descriptors.
constexpr int kMaxDepth = 64;

// Lets unique_ptr close the DIR stream, which also closes the descriptor fdopendir took over.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Returns the names in `folder` other than "." and "..", sorted by std::string comparison, which
// orders by unsigned byte value. Gives an empty list when the folder cannot be reopened or wrapped
// as a stream.
std::vector<std::string> SortedNames(int folder) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given, and reading moves its position: a fresh open
    // of the same folder keeps the caller's descriptor untouched, so the folder can be listed again.
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        return names;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    // fdopendir takes the descriptor only on success, so on failure the copy is closed here.
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

UniqueFd OpenBelow(int folder, const std::string& name, int flags) {
    // O_NOFOLLOW fails the open when `name` is itself a link; both callers pass a single name
    // without '/', so no link is followed on the way.
    return UniqueFd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::optional<FolderTree> FolderTree::Open(const std::string& root) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.IsValid()) {
        DebugOutput("[os] cannot open the folder " + root + ": " + std::strerror(errno));
        return std::nullopt;
    }
    return FolderTree(std::move(fd), root);
}

std::vector<FolderEntry> FolderTree::List(std::vector<std::string>* leftOut) const {
    std::vector<FolderEntry> entries;
    ListFolder(m_root.Get(), std::string(), 0, entries, leftOut);
    return entries;
}

// `prefix` is empty at the root and ends in '/' below it. The root is depth 0 and each subfolder
// is listed at one more, so subfolders of a depth-63 folder are cut off: at most 64 levels are
// listed, and at most 63 subfolder descriptors are open along the current branch.
void FolderTree::ListFolder(int folder, const std::string& prefix, int depth, std::vector<FolderEntry>& out,
                            std::vector<std::string>* leftOut) const {
    const auto leave = [leftOut](const std::string& relative) {
        if (leftOut != nullptr) {
            leftOut->push_back(relative);
        }
    };
    for (const std::string& name : SortedNames(folder)) {
        const std::string relative = prefix + name;
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW describes a link itself rather than its target, so the link check
        // below catches it.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            DebugOutput("[os] skipped " + m_path + "/" + relative + ": " + std::strerror(errno));
            leave(relative);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            DebugOutput("[os] skipped the link " + m_path + "/" + relative);
            leave(relative);
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            out.push_back(
                {relative, false, static_cast<int64_t>(info.st_mtim.tv_sec), info.st_dev, info.st_ino});
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            continue;
        }
        const UniqueFd sub = OpenBelow(folder, name, O_RDONLY | O_DIRECTORY);
        // The message uses errno only when the open failed; either way the folder goes to
        // `leftOut` with a trailing '/'.
        if (!sub.IsValid() || depth + 1 >= kMaxDepth) {
            DebugOutput("[os] skipped the folder " + m_path + "/" + relative + ": " +
                        (sub.IsValid() ? "too deep" : std::strerror(errno)));
            leave(relative + "/");
            continue;
        }
        const size_t before = out.size();
        ListFolder(sub.Get(), relative + "/", depth + 1, out, leftOut);
        // A folder that added nothing is reported itself, which covers an empty folder and also
        // one whose entries were all left out or skipped.
        if (out.size() == before) {
            out.push_back(
                {relative, true, static_cast<int64_t>(info.st_mtim.tv_sec), info.st_dev, info.st_ino});
        }
    }
}

// For "a/b.txt", "a" is opened as a folder below the root and held in `current`, then "b.txt" is
// opened below it as the file. A leading, trailing or doubled '/' gives an empty part, and the
// path is refused when that part is reached.
std::optional<InputFile> FolderTree::OpenFile(const std::string& relativePath) const {
    UniqueFd current;
    int folder = m_root.Get();
    size_t start = 0;
    for (;;) {
        const size_t slash = relativePath.find('/', start);
        const std::string part =
            relativePath.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") {
            DebugOutput("[os] refused the path " + relativePath);
            return std::nullopt;
        }
        // Non-blocking: a file swapped for a pipe must not hang the reader.
        const bool last = slash == std::string::npos;
        UniqueFd next = OpenBelow(folder, part, last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY);
        if (!next.IsValid()) {
            DebugOutput("[os] skipped " + m_path + "/" + relativePath + ": " + std::strerror(errno));
            return std::nullopt;
        }
        if (last) {
            struct stat info {};
            if (::fstat(next.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
                DebugOutput("[os] skipped " + m_path + "/" + relativePath + ": not a regular file");
                return std::nullopt;
            }
            return InputFile(std::move(next), static_cast<uint64_t>(info.st_size));
        }
        // `next` was opened from the folder `current` still owned, so the old folder closes here
        // only once it is no longer needed.
        current = std::move(next);
        folder = current.Get();
        start = slash + 1;
    }
}

}  // namespace os
