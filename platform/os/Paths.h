#pragma once

#include <optional>
#include <string>

namespace os {

// Where the components keep their run-time files, and where the running code itself lives. All paths
// are UTF-8. Safe from any thread; nothing is cached.
class Paths {
public:
    // "$XDG_RUNTIME_DIR/kestrel", else "/tmp/kestrel-<uid>". Not created.
    static std::string RuntimeFolder();
    // RuntimeFolder() + "/" + name (for example "pipe" or "lock"), created with mode 0700 together with
    // RuntimeFolder(). Empty when a folder cannot be created or belongs to another user (a folder that
    // someone else prepared is never used).
    static std::optional<std::string> PrivateRuntimeFolder(const std::string& name);
    // "$XDG_CONFIG_HOME/kestrel", else "$HOME/.config/kestrel". Not created.
    static std::string ConfigFolder();
    // "$TMPDIR" or "/tmp", always with a trailing '/'.
    static std::string TempFolder();
    // The running program's file (/proc/self/exe); empty when unknown.
    static std::string ExecutablePath();
    // The file of the library or program that contains `address` (a function or object of that module);
    // empty when unknown.
    static std::string ModulePath(const void* address);
    // The part of `path` before its last '/'; `path` itself when it has no '/' or is one character long.
    static std::string FolderOf(const std::string& path);
    // Creates `path` (one level) with mode 0700, or accepts an existing folder of this user, tightening its
    // mode to 0700. False when it cannot be made or belongs to someone else.
    static bool EnsurePrivateFolder(const std::string& path);
    // Whether files in the existing folder `path` can be trusted to be this user's: the folder (links
    // resolved) belongs to this user and no one else may write to it, and every folder above it
    // belongs to this user or to root and is writable by others only with the sticky bit (as /tmp).
    // False, with a debug line naming the reason, otherwise.
    static bool IsTrustedFolder(const std::string& path);
};

}  // namespace os
