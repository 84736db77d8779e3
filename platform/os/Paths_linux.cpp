/*
 * Works out per-user folders from environment variables with fixed fallbacks, and checks folders
 * for ownership and mode. PrivateRuntimeFolder makes the runtime root and then the named
 * subfolder, each through EnsurePrivateFolder, which creates or tightens a single level.
 * IsTrustedFolder resolves the path and walks from it up to "/", checking the owner and write bits
 * of each folder. The executable's path comes from /proc/self/exe, and a module's path from
 * dladdr.
 */
#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/DebugSink.h"
#include "os/Paths.h"

namespace os {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string ReadLink(const char* path) {
    char buffer[PATH_MAX];
    // readlink does not add a terminating zero, so the string is built from the returned length;
    // an error or an empty result gives an empty string.
    const ssize_t length = ::readlink(path, buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<size_t>(length));
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::string Paths::RuntimeFolder() {
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used. A relative or empty value falls back to a /tmp
    // folder named by the effective uid.
    if (!runtime.empty() && runtime.front() == '/') {
        return runtime + "/kestrel";
    }
    return "/tmp/kestrel-" + std::to_string(::geteuid());
}

bool Paths::EnsurePrivateFolder(const std::string& path) {
    // mkdir's mode is narrowed by the umask, so a new folder can end up tighter than 0700 but
    // never looser.
    if (::mkdir(path.c_str(), 0700) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        DebugOutput("[os] cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the path fails the folder test and is
    // refused, even one that points at a folder of this user.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        DebugOutput("[os] refusing " + path + ": not a folder of this user");
        return false;
    }
    // Only group or other bits trigger the chmod. For example, 0755 becomes 0700, 0700 is left
    // alone, and owner bits are never widened.
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        DebugOutput("[os] cannot restrict " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool Paths::IsTrustedFolder(const std::string& path) {
    // Links are resolved first, so the walk checks the real chain of parent folders.
    const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
    if (!resolved) {
        DebugOutput("[os] cannot resolve " + path + ": " + std::strerror(errno));
        return false;
    }
    const uid_t self = ::geteuid();
    std::string folder = resolved.get();
    for (bool top = true;; top = false) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            DebugOutput("[os] refusing " + path + ": " + folder + " is not a folder");
            return false;
        }
        // Root may own a parent folder, but the folder itself must belong to this user.
        const bool ownerTrusted = info.st_uid == self || (!top && info.st_uid == 0);
        const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // For example, a root-owned /tmp with mode 1777 passes as a parent. The folder itself
        // fails if group or others may write to it, sticky bit or not.
        if (!ownerTrusted || (othersWrite && (top || (info.st_mode & S_ISVTX) == 0))) {
            DebugOutput("[os] refusing " + path + ": " + folder +
                        (ownerTrusted ? " is writable by others" : " belongs to another user"));
            return false;
        }
        // The walk ends once "/" itself has passed the checks.
        if (folder == "/") {
            return true;
        }
        folder = FolderOf(folder);
        if (folder.empty()) {
            folder = "/";
        }
    }
}

std::optional<std::string> Paths::PrivateRuntimeFolder(const std::string& name) {
    const std::string root = RuntimeFolder();
    if (!EnsurePrivateFolder(root)) {
        return std::nullopt;
    }
    const std::string folder = root + "/" + name;
    if (!EnsurePrivateFolder(folder)) {
        return std::nullopt;
    }
    return folder;
}

std::string Paths::ConfigFolder() {
    const std::string config = Env("XDG_CONFIG_HOME");
    if (!config.empty() && config.front() == '/') {
        return config + "/kestrel";
    }
    std::string home = Env("HOME");
    if (home.empty()) {
        // An unset or empty HOME falls back to the password database. If that also fails, home
        // stays empty and the result becomes "/.config/kestrel".
        if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
            home = entry->pw_dir;
        }
    }
    return home + "/.config/kestrel";
}

std::string Paths::TempFolder() {
    std::string temp = Env("TMPDIR");
    if (temp.empty()) {
        temp = "/tmp";
    }
    // temp is never empty here, so back() is valid; for example, "/var/tmp" becomes "/var/tmp/".
    if (temp.back() != '/') {
        temp += '/';
    }
    return temp;
}

std::string Paths::ExecutablePath() { return ReadLink("/proc/self/exe"); }

std::string Paths::ModulePath(const void* address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
        return {};
    }
    // The main program may be reported by the name it was started with; its real file is known better.
    if (info.dli_fname[0] != '/') {
        std::unique_ptr<char, FreeDeleter> resolved(::realpath(info.dli_fname, nullptr));
        // A relative name is resolved against the current directory. If that fails, /proc/self/exe
        // is used instead.
        return resolved ? std::string(resolved.get()) : ExecutablePath();
    }
    return info.dli_fname;
}

std::string Paths::FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // For example, "/usr/lib" gives "/usr", "/x" gives "/", and "x" and "/" come back unchanged.
    if (path.size() <= 1 || slash == std::string::npos) {
        return path;
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace os
