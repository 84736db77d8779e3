#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "os/UniqueFd.h"

namespace os {

struct SpawnOptions {
    // "NAME=value" entries for the child; nullopt inherits this process's environment.
    std::optional<std::vector<std::string>> environment;
    // The child's working folder; empty keeps this process's.
    std::string workingDirectory;
    // A detached child is handed to the system (double fork): it outlives this object and this process
    // without ever becoming our zombie, and its exit code is not available. An attached child (the
    // default) is ours: its exit code can be read, and the destructor kills and reaps it if it still runs.
    bool detached = false;
};

// A process known by a pidfd: one we started (Spawn) or one that already runs (Open). Move-only; the
// one owner waits for it. Wait, IsRunning and Terminate may be called from several threads on the same
// object (they only use the pidfd); moving and destroying need the owner's thread alone.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts `path` (not searched in PATH) with argv[0] = path and then `args`. Invalid Process when the
    // file cannot be run (not found, not executable); the reason is logged.
    static Process Spawn(const std::string& path, const std::vector<std::string>& args,
                         const SpawnOptions& options = {});
    // An existing process by id, for waiting and terminating. Invalid when it does not exist.
    static Process Open(int pid);

    bool IsValid() const { return m_pidFd.IsValid(); }
    int Pid() const { return m_pid; }
    // The pidfd, readable once the process has ended (for callers that poll several things).
    int PidFd() const { return m_pidFd.Get(); }

    // Blocks up to `timeoutMs` (< 0: no limit) for the process to end. True once it has ended (also for
    // an invalid Process). A child is reaped here, after which ExitCode has its value.
    bool Wait(int timeoutMs);
    bool IsRunning() { return !Wait(0); }
    // Kills the process (SIGKILL). False when it could not be signalled (already gone included).
    bool Terminate();
    // Lets an attached child outlive this object: the destructor no longer kills it, and only reaps it
    // when it has already ended. It stays our child (its parent is still this process, which a child
    // that watches its parent relies on), so reaping it stays ours: Wait on this object reaps it while
    // the object lives; one that ends after the object has gone is reaped by the system once this
    // process has ended.
    void Release() { m_released = true; }
    // The exit status of an ended attached child: its exit code, or 128 + the signal number when a
    // signal ended it. Nullopt while running, and for detached or opened processes.
    std::optional<int> ExitCode() const;

    // Ids of the processes of this user whose executable is `path` (a full path, compared after
    // resolving symbolic links) or whose executable file name is `name`, never this process itself.
    static std::vector<int> FindByPath(const std::string& path);
    static std::vector<int> FindByName(const std::string& name);
    // Whether the process `pid` runs a program whose file has since been replaced or removed (as after
    // a self-update): such a process still counts under its path in FindByPath.
    static bool RunsReplacedProgram(int pid);
    static int CurrentId();
    static int ParentId();

private:
    void Reap(bool block);

    UniqueFd m_pidFd;
    int m_pid = 0;
    bool m_child = false;
    bool m_released = false;
    std::atomic<bool> m_reaped{false};  // Wait may run on several threads
    std::atomic<int> m_exitCode{0};
};

}  // namespace os
