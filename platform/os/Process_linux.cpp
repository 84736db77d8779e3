/*
 * Starts, finds and watches Linux processes through pidfds, so that a signal or wait always
 * reaches the process that was meant even after its id is reused. Spawn starts an attached child
 * with posix_spawn, or a detached one through SpawnDetached's double fork. Both end with a pidfd
 * in m_pidFd that Wait polls, Terminate signals and Reap passes to waitid. Only an attached child
 * (m_child) is reaped, and that happens in Wait or in the destructor; Reap stores m_exitCode
 * before m_reaped so that ExitCode never sees a flag without its code. The lookup functions scan
 * /proc and compare each process's exe link.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "os/DebugSink.h"
#include "os/Process.h"

// The default envp for Spawn when no environment is given.
extern char** environ;

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(): the C library's declarations of these lack C linkage in C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Like kill(), but aimed at the pidfd, so it cannot reach a later process that was given the same
// id.
int PidfdSendSignal(int pidFd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0));
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// argv / envp arrays that point into the strings they were built from.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
    // The array ends with nullptr, as execve and posix_spawn require; its pointers stay valid only
    // while the source strings live unchanged.
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

constexpr std::string_view kDeleted = " (deleted)";

// The link /proc/PID/exe as the kernel shows it; a program whose file is gone ends in " (deleted)".
std::string RawExeOf(int pid) {
    // readlink does not add a terminating NUL, so the length it returns bounds the string. Failure
    // (vanished process, no permission, no exe link) gives an empty string, which callers treat as
    // no match.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return length <= 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

bool IsDeleted(const std::string& exe) {
    // The strict ">" means a link that is only " (deleted)" does not count.
    return exe.size() > kDeleted.size() &&
           exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

std::string ExeOf(int pid) {
    std::string exe = RawExeOf(pid);
    // A program whose file was replaced (a self-update) still counts under its path.
    if (IsDeleted(exe)) {
        // For example, "/opt/app/tool (deleted)" becomes "/opt/app/tool".
        exe.resize(exe.size() - kDeleted.size());
    }
    return exe;
}

// Every process of this user except this one, with its executable path.
template <typename Match>
std::vector<int> FindProcesses(Match match) {
    std::vector<int> found;
    // Only the ids are returned; `match` sees the executable path of each candidate.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) {
        return found;
    }
    const int self = ::getpid();
    const uid_t uid = ::geteuid();
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips non-numeric entries such as "self", ids with trailing characters, and this process
        // itself.
        if (pid <= 0 || *end != '\0' || pid == self) {
            continue;
        }
        struct stat info {};
        const std::string folder = std::string("/proc/") + entry->d_name;
        // The owner of /proc/PID is compared with our effective user id. A process that ended
        // during the scan fails here or in ExeOf and is skipped.
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != uid) {
            continue;
        }
        const std::string exe = ExeOf(static_cast<int>(pid));
        if (!exe.empty() && match(exe)) {
            found.push_back(static_cast<int>(pid));
        }
    }
    return found;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void WriteInt(int fd, int value) {
    // Called in forked children between fork and exec, where write is async-signal-safe.
    [[maybe_unused]] const ssize_t written = ::write(fd, &value, sizeof(value));
}

bool ReadInt(int fd, int& value) {
    ssize_t got;
    do {
        got = ::read(fd, &value, sizeof(value));
    } while (got < 0 && errno == EINTR);
    // False on EOF or a short read. SpawnDetached relies on this: an exec that succeeds closes the
    // O_CLOEXEC error pipe without writing, so ReadInt returns false.
    return got == static_cast<ssize_t>(sizeof(value));
}

// Starts a child that belongs to the system, not to us: an intermediate child forks the program and
// exits at once, so init reaps the program. The program waits on `gate` until we hold its pidfd, so its
// id cannot be reused before we have it.
bool SpawnDetached(const std::string& path, const std::vector<char*>& argv, char* const* envp,
                   const std::string& workingDirectory, int& pid, UniqueFd& pidFd) {
    // pidPipe carries the program's id from the intermediate child, errorPipe carries an errno
    // from any failed step, and gatePipe holds the program until the parent has its pidfd.
    int pidPipe[2], errorPipe[2], gatePipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd pidRead(pidPipe[0]), pidWrite(pidPipe[1]);
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
    if (::pipe2(gatePipe, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd gateRead(gatePipe[0]), gateWrite(gatePipe[1]);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        DebugOutput(std::string("[os] fork: ") + std::strerror(errno));
        return false;
    }
    if (intermediate == 0) {
        // Only async-signal-safe calls from here on.
        const pid_t program = ::fork();
        if (program < 0) {
            WriteInt(errorWrite.Get(), errno);
            ::_exit(1);
        }
        if (program == 0) {
            ::close(gateWrite.Get());
            int ignored;
            ReadInt(gateRead.Get(), ignored);
            ::setsid();
            struct sigaction defaultAction {};
            defaultAction.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &defaultAction, nullptr);
            ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
            if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
                WriteInt(errorWrite.Get(), errno);
                ::_exit(127);
            }
            ::execve(path.c_str(), argv.data(), envp);
            WriteInt(errorWrite.Get(), errno);
            ::_exit(127);
        }
        WriteInt(pidWrite.Get(), program);
        ::_exit(0);
    }
    // The parent closes its write ends so that its reads end with EOF once the children have
    // exited or executed, rather than blocking forever.
    pidWrite.Reset();
    errorWrite.Reset();
    gateRead.Reset();
    int programPid = 0;
    const bool gotPid = ReadInt(pidRead.Get(), programPid);
    int status = 0;
    // Reaping the intermediate child leaves no zombie; the program, now orphaned, is reparented
    // away from us.
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    if (!gotPid || programPid <= 0) {
        int error = 0;
        // Reached when the intermediate exited without sending an id, such as after a failed
        // second fork that wrote its errno.
        ReadInt(errorRead.Get(), error);
        DebugOutput("[os] cannot start " + path + ": " + std::strerror(error));
        return false;
    }
    pidFd.Reset(PidfdOpen(programPid));
    if (!pidFd.IsValid()) {
        // Still waiting at the gate, so the id is still its own: it must not run untracked.
        DebugOutput(std::string("[os] pidfd_open: ") + std::strerror(errno));
        ::kill(programPid, SIGKILL);
        return false;
    }
    gateWrite.Reset();  // lets the program go on to exec
    int error = 0;
    // Blocks until the program executes (EOF, success) or writes the errno of a failed chdir or
    // execve.
    if (ReadInt(errorRead.Get(), error)) {
        DebugOutput("[os] cannot start " + path + ": " + std::strerror(error));
        pidFd.Reset();
        return false;
    }
    pid = programPid;
    return true;
}

}  // namespace

Process::~Process() {
    if (m_pidFd.IsValid() && m_child && !m_reaped) {
        // Wait(0) reaps a child that has ended, released or not.
        if (!Wait(0) && !m_released) {
            Terminate();
            Reap(true);
        }
    }
}

Process::Process(Process&& other) noexcept
    : m_pidFd(std::move(other.m_pidFd)),
      m_pid(std::exchange(other.m_pid, 0)),
      m_child(std::exchange(other.m_child, false)),
      m_released(std::exchange(other.m_released, false)),
      m_reaped(other.m_reaped.exchange(false)),
      m_exitCode(other.m_exitCode.exchange(0)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The previous state moves into `old`, whose destructor kills or reaps the previous child
        // when this block ends.
        Process old(std::move(*this));
        m_pidFd = std::move(other.m_pidFd);
        m_pid = std::exchange(other.m_pid, 0);
        m_child = std::exchange(other.m_child, false);
        m_released = std::exchange(other.m_released, false);
        m_reaped = other.m_reaped.exchange(false);
        m_exitCode = other.m_exitCode.exchange(0);
    }
    return *this;
}

Process Process::Spawn(const std::string& path, const std::vector<std::string>& args,
                       const SpawnOptions& options) {
    std::vector<std::string> argStrings;
    argStrings.reserve(args.size() + 1);
    argStrings.push_back(path);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv = CStrings(argStrings);
    std::vector<char*> envStorage;
    char* const* envp = environ;
    if (options.environment) {
        envStorage = CStrings(*options.environment);
        envp = envStorage.data();
    }

    Process process;
    if (options.detached) {
        int pid = 0;
        // SpawnDetached fills m_pidFd directly; m_child stays false, so the destructor never kills
        // the program and ExitCode stays nullopt.
        if (!SpawnDetached(path, argv, envp, options.workingDirectory, pid, process.m_pidFd) ||
            !process.m_pidFd.IsValid()) {
            return {};
        }
        process.m_pid = pid;
        return process;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    sigset_t emptyMask, defaults;
    sigemptyset(&emptyMask);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &emptyMask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags, posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        DebugOutput("[os] cannot start " + path + ": " + std::strerror(error));
        return {};
    }
    process.m_pid = pid;
    process.m_child = true;
    // The child has not been reaped yet, so its id still belongs to it here even if it has already
    // exited.
    process.m_pidFd.Reset(PidfdOpen(pid));
    if (!process.m_pidFd.IsValid()) {
        DebugOutput(std::string("[os] pidfd_open: ") + std::strerror(errno));
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {};
    }
    return process;
}

Process Process::Open(int pid) {
    Process process;
    if (pid <= 0) {
        return process;
    }
    // The process is not our child, so Wait only polls it and never reaps it.
    process.m_pidFd.Reset(PidfdOpen(pid));
    if (process.m_pidFd.IsValid()) {
        process.m_pid = pid;
    }
    return process;
}

bool Process::Wait(int timeoutMs) {
    if (!m_pidFd.IsValid() || m_reaped) {
        return true;
    }
    pollfd fd{m_pidFd.Get(), POLLIN, 0};
    // The deadline is computed once, so a poll restarted after EINTR waits only for the time that
    // is left. For example, with 500 ms and 200 ms already spent, it waits 300.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (true) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        // A pidfd becomes readable (POLLIN) once its process has ended.
        const int ready = ::poll(&fd, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            DebugOutput(std::string("[os] poll on a process: ") + std::strerror(errno));
            // A poll error counts as ended.
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (m_child) {
            // The poll has already seen the end, so a non-blocking reap is enough.
            Reap(false);
        }
        return true;
    }
}

bool Process::Terminate() {
    if (!m_pidFd.IsValid()) {
        return false;
    }
    return PidfdSendSignal(m_pidFd.Get(), SIGKILL) == 0;
}

std::optional<int> Process::ExitCode() const {
    if (!m_child || !m_reaped) {
        return std::nullopt;
    }
    return m_exitCode;
}

void Process::Reap(bool block) {
    if (m_reaped) {
        return;
    }
    siginfo_t info{};
    int result;
    do {
        // With WNOHANG and a child still running, waitid returns 0 and leaves si_pid at 0, which
        // is why info starts zeroed.
        result = ::waitid(P_PIDFD, static_cast<id_t>(m_pidFd.Get()), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (result < 0 && errno == EINTR);
    if (result != 0 || info.si_pid == 0) {
        return;
    }
    // For example, a plain exit(3) stores 3, and a SIGKILL (signal 9) stores 137.
    m_exitCode.store(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
    m_reaped.store(true);
}

std::vector<int> Process::FindByPath(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    // /proc shows canonical paths, so the resolved path is used. realpath fails once the file has
    // been removed, as after an update, and then the path as given is compared instead.
    std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
    const std::string wanted = resolved ? std::string(resolved.get()) : path;
    return FindProcesses([&](const std::string& exe) { return exe == wanted || exe == path; });
}

std::vector<int> Process::FindByName(const std::string& name) {
    if (name.empty()) {
        return {};
    }
    // Compares only the last path component: "/usr/bin/foo" matches "foo".
    return FindProcesses([&](const std::string& exe) { return BaseName(exe) == name; });
}

bool Process::RunsReplacedProgram(int pid) { return IsDeleted(RawExeOf(pid)); }

int Process::CurrentId() { return ::getpid(); }

int Process::ParentId() { return ::getppid(); }

}  // namespace os
