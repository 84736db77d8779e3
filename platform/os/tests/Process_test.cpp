/*
 * Tests os::Process across its lifecycle. It covers spawning with a given environment and working
 * folder, exit codes, timed Wait and Terminate, and what destroying the object does to attached,
 * released and detached children. It also covers reopening by pid and finding processes by
 * executable path or name. Helpers read a whole file and pull a process's parent pid from
 * /proc/<pid>/stat, which lets the tests tell whether a child still belongs to this process.
 */
#include "os/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

using namespace std::chrono_literals;

bool Contains(const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The command name in /proc/<pid>/stat is in parentheses and may itself contain spaces or ')', so
// parsing starts after the last ')'. The next fields are state and parent pid; e.g. "42 (a b) S 7
// ..." gives 7, and an unreadable file gives -1.
int ParentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    char state = 0;
    int parent = -1;
    std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent);
    return parent;
}

TEST(Process, ReportsExitCodeAndRunsWithGivenEnvironmentAndFolder) {
    TempFolder folder;
    os::SpawnOptions options;
    options.environment = std::vector<std::string>{"GREETING=hello there"};
    options.workingDirectory = folder.Path();
    os::Process child = os::Process::Spawn(
        "/bin/sh", {"-c", "pwd > out.txt; echo \"$GREETING\" >> out.txt; exit 3"}, options);
    ASSERT_TRUE(child.IsValid());
    // Until Wait has collected the child, no exit code is known, so ExitCode is nullopt.
    EXPECT_EQ(child.ExitCode(), std::nullopt);
    ASSERT_TRUE(child.Wait(10000));
    EXPECT_EQ(child.ExitCode(), 3);
    EXPECT_FALSE(child.IsRunning());
    // pwd proves the working folder was applied and echo proves the given environment reached the
    // child.
    EXPECT_EQ(ReadAll(folder / "out.txt"), folder.Path().string() + "\nhello there\n");
}

TEST(Process, WaitTimesOutAndTerminateEndsTheProcess) {
    os::Process child = os::Process::Spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child.IsValid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.Wait(200));
    // The elapsed time must come close to the 200 ms timeout, which shows Wait really waited
    // rather than returning early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    EXPECT_TRUE(child.IsRunning());
    EXPECT_TRUE(child.Terminate());
    ASSERT_TRUE(child.Wait(10000));
    // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL, 9 on
    // Linux, gives 137.
    EXPECT_EQ(child.ExitCode(), 128 + SIGKILL);
    EXPECT_FALSE(child.Terminate()) << "a reaped process cannot be signalled";
}

TEST(Process, MissingOrNonExecutableFileFailsToStart) {
    TempFolder folder;
    std::ofstream(folder / "plain.txt") << "not a program";
    // A missing file and a file without execute permission both give an invalid object instead of
    // a running child; the last check repeats this for the detached path.
    EXPECT_FALSE(os::Process::Spawn(folder / "absent", {}).IsValid());
    EXPECT_FALSE(os::Process::Spawn(folder / "plain.txt", {}).IsValid());
    os::SpawnOptions detached;
    detached.detached = true;
    EXPECT_FALSE(os::Process::Spawn(folder / "absent", {}, detached).IsValid());
}

TEST(Process, DestroyingAnAttachedChildKillsAndReapsIt) {
    int pid = 0;
    {
        os::Process child = os::Process::Spawn("/bin/sleep", {"30"});
        ASSERT_TRUE(child.IsValid());
        pid = child.Pid();
    }
    // kill with signal 0 succeeds even for a zombie, so its failure shows the destructor both
    // killed the child and reaped it.
    EXPECT_NE(::kill(pid, 0), 0) << "neither running nor a zombie";
}

// A released child (a program that watches its parent and ends itself) is left running, still ours:
// its parent stays this process. One that has already ended when its object goes is reaped then.
TEST(Process, ReleasedChildOutlivesItsObjectAsOurChildAndIsReapedWhenAlreadyEnded) {
    int pid = 0;
    {
        os::Process child = os::Process::Spawn("/bin/sleep", {"30"});
        ASSERT_TRUE(child.IsValid());
        // Release before the object goes makes the destructor leave the running child alone.
        child.Release();
        pid = child.Pid();
    }
    EXPECT_EQ(::kill(pid, 0), 0) << "still running after its object went";
    EXPECT_EQ(ParentOf(pid), ::getpid());
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaping here keeps the killed child from lingering as a zombie of the test process.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);

    {
        os::Process child = os::Process::Spawn("/bin/true", {});
        ASSERT_TRUE(child.IsValid());
        child.Release();
        pid = child.Pid();
        // Ended, not yet reaped: pollable without taking its exit status.
        siginfo_t info{};
        // WNOWAIT waits for the exit but leaves the child as a zombie, so only the destructor can
        // be what reaps it.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    EXPECT_NE(::kill(pid, 0), 0) << "neither running nor a zombie";
}

TEST(Process, DetachedChildOutlivesItsObjectAndIsNotOurs) {
    os::SpawnOptions options;
    options.detached = true;
    int pid = 0;
    {
        os::Process child = os::Process::Spawn("/bin/sleep", {"30"}, options);
        ASSERT_TRUE(child.IsValid());
        pid = child.Pid();
        // A detached child's parent is not this process, so it cannot be waited on as our own
        // child.
        EXPECT_NE(ParentOf(pid), ::getpid());
    }
    os::Process again = os::Process::Open(pid);
    ASSERT_TRUE(again.IsValid()) << "still running after its object went";
    EXPECT_TRUE(again.Terminate());
    EXPECT_TRUE(again.Wait(10000));
    // The reopened process is not our child, so even after Wait it gives no exit code.
    EXPECT_EQ(again.ExitCode(), std::nullopt);
}

TEST(Process, FindsProcessesByPathAndByName) {
    TempFolder folder;
    // The pid in the name keeps concurrent runs apart, and the copied file's name differs from
    // "sleep" so FindByName must match it rather than the original program.
    const std::string name = "kestrel-sleeper-" + std::to_string(::getpid());
    const std::string path = folder / name;
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    os::Process child = os::Process::Spawn(path, {"30"});
    ASSERT_TRUE(child.IsValid());
    // The program has exec'd by the time /proc shows its file; allow it a moment.
    for (int i = 0; i < 200 && !Contains(os::Process::FindByPath(path), child.Pid()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(Contains(os::Process::FindByPath(path), child.Pid()));
    // A path with "/./" still matches, so FindByPath compares paths in normalised form.
    EXPECT_TRUE(Contains(os::Process::FindByPath(folder.Path().string() + "/./" + name), child.Pid()));
    EXPECT_TRUE(Contains(os::Process::FindByName(name), child.Pid()));
    EXPECT_FALSE(Contains(os::Process::FindByName("sleep"), child.Pid()));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_FALSE(Contains(os::Process::FindByPath(self), ::getpid())) << "never the calling process";

    // Replaced under the running program (a self-update): still found under its path, and told apart.
    EXPECT_FALSE(os::Process::RunsReplacedProgram(child.Pid()));
    // Copy then rename gives the path a new file while the child keeps running the old one, which
    // is the case RunsReplacedProgram must detect.
    std::filesystem::copy_file("/bin/sleep", path + ".new");
    std::filesystem::rename(path + ".new", path);
    EXPECT_TRUE(os::Process::RunsReplacedProgram(child.Pid()));
    EXPECT_TRUE(Contains(os::Process::FindByPath(path), child.Pid()));
    child.Terminate();
    ASSERT_TRUE(child.Wait(10000));
    // Once terminated and reaped, the child is no longer listed under its path.
    EXPECT_FALSE(Contains(os::Process::FindByPath(path), child.Pid()));
    EXPECT_EQ(os::Process::ParentId(), ::getppid());
}

}  // namespace
