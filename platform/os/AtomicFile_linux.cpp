#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "os/AtomicFile.h"
#include "os/DebugSink.h"
#include "os/UniqueFd.h"

namespace os {

namespace {

bool AllDigits(std::string_view text) {
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's process id when `name` is "<base>.tmp.<pid>.<n>", the temporary file of a Replace.
std::optional<pid_t> WriterOf(std::string_view name, std::string_view base) {
    const std::string prefix = std::string(base) + ".tmp.";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !AllDigits(rest.substr(0, dot)) ||
        !AllDigits(rest.substr(dot + 1))) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stoll(std::string(rest.substr(0, dot))));
}

// A writer killed between creating its temporary file and renaming it leaves the file behind, and no
// one else ever takes it up: removed here once its process has ended (a live one may still rename it).
void RemoveAbandonedTemporaries(const std::string& path) {
    const std::filesystem::path target(path);
    const std::string base = target.filename().string();
    std::error_code error;
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto writer = WriterOf(name, base);
        if (!writer || *writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
        if (::unlink(it->path().c_str()) == 0)
            DebugOutput("[os] removed " + name + ", left by a killed writer");
    }
}

}  // namespace

bool AtomicFile::Replace(const std::string& path, std::string_view text, Flush flush) {
    static std::atomic<unsigned> s_counter{0};
    RemoveAbandonedTemporaries(path);
    const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(s_counter++);
    // O_EXCL: a name that is somehow taken fails this write instead of sharing a file with another.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsValid()) {
        DebugOutput("[os] cannot create " + temp + ": " + std::strerror(errno));
        return false;
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd.Get(), data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            DebugOutput("[os] cannot write " + temp + ": " + std::strerror(errno));
            ::unlink(temp.c_str());
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    if ((flush == Flush::kToDisk && ::fsync(fd.Get()) != 0) || ::rename(temp.c_str(), path.c_str()) != 0) {
        DebugOutput("[os] cannot replace " + path + ": " + std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool AtomicFile::MoveIntoPlace(const std::string& from, const std::string& to, Flush flush) {
    UniqueFd file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsValid() || (flush == Flush::kToDisk && ::fsync(file.Get()) != 0) ||
        ::rename(from.c_str(), to.c_str()) != 0) {
        DebugOutput("[os] cannot move " + from + " to " + to + ": " + std::strerror(errno));
        return false;
    }
    if (flush == Flush::kUnflushed) return true;
    // The rename itself is an entry of the folder: durable once the folder is.
    const size_t slash = to.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsValid() || ::fsync(directory.Get()) != 0) {
        DebugOutput("[os] cannot flush folder " + folder + ": " + std::strerror(errno));
    }
    return true;
}

}  // namespace os
