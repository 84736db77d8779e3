/*
 * Tests the asynchronous job executor through the process-wide Manager. Jobs call a Recorder,
 * which logs each call's text and the kernel thread that ran it. Tests wait with bounded polls on
 * the recorder's count or on the executor reaching Finished. All tests share the one Manager
 * instance, so each test ends by waiting for Finished: the next test then starts with no live
 * worker and with queues that were empty. Ordering tests hold the worker on a promise so that
 * later jobs queue behind it. The teardown test runs this binary again as a child that exits while
 * jobs are still pending.
 */
#include "Asynchronous.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/Process.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using Manager = Asynchronous::Manager<Asynchronous::WorkerDefault>;
using Executor = Asynchronous::Executor<Asynchronous::WorkerDefault>;
using namespace std::chrono_literals;

// Thread identity compared across jobs: equal values mean the same worker ran both jobs, and a
// value unlike the test thread's shows the job ran elsewhere.
long KernelThreadId() { return ::syscall(SYS_gettid); }

// Target of the jobs: records what ran, in which order and on which thread.
class Recorder {
public:
    // Both vectors grow under one lock, so index i of Order() and of Threads() describe the same
    // call.
    void Record(const std::string& what) {
        std::lock_guard lock(m_mutex);
        m_order.push_back(what);
        m_threads.push_back(KernelThreadId());
    }
    // The 42 is discarded by the job; this shows that a member function with a result can still be
    // queued.
    int RecordAndReturn(const std::string& what) {
        Record(what);
        return 42;
    }
    // Job2 passes its stored copy of 3 as the const reference, so "c" and 3 are recorded as "c3".
    void RecordPair(const std::string& a, const int& b) { Record(a + std::to_string(b)); }
    // Keeps the worker busy until gateOpen is set, or for at most 5 s, so jobs added meanwhile
    // pile up in the queues instead of being taken one by one.
    void WaitForGate(const std::string& what) {
        Record(what);
        m_gate.wait_for(5s);
    }
    // The job added here goes to the back of the Primary queue, behind any job already queued.
    void QueueAnother(const std::string& what) {
        Record(what);
        Asynchronous::Execute(this, &Recorder::Record, std::string("queued by ") + what);
    }

    std::vector<std::string> Order() {
        std::lock_guard lock(m_mutex);
        return m_order;
    }
    std::vector<long> Threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_order.size();
    }

    std::promise<void> gateOpen;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_order;
    std::vector<long> m_threads;
    // Initialised from gateOpen, which is declared earlier and so already exists; one set_value on
    // gateOpen releases the wait.
    std::shared_future<void> m_gate = gateOpen.get_future().share();
};

// Bounded wait until the worker has run out of work and ended.
bool WaitUntilFinished() {
    // Stopped does not count: only a worker that found both queues empty reaches Finished.
    return testsupport::WaitUntil(
        [] { return Manager::Instance()->GetExecutor().GetState() == Executor::Finished; }, 5s);
}

// True once at least `count` calls have been recorded, within 5 s.
bool WaitForCount(Recorder& recorder, size_t count) {
    return testsupport::WaitUntil([&] { return recorder.Count() >= count; }, 5s);
}

TEST(Executor, RunsJobsInOrderOnOneWorkerThatEndsAndRestarts) {
    Recorder recorder;
    Asynchronous::Execute(&recorder, &Recorder::Record, std::string("a"));
    Asynchronous::Execute(&recorder, &Recorder::RecordAndReturn, std::string("b"));
    Asynchronous::Execute(&recorder, &Recorder::RecordPair, std::string("c"), 3);
    // Calls with one, one and two arguments exercise Job1 and Job2 through Execute.
    ASSERT_TRUE(WaitUntilFinished());
    EXPECT_EQ(recorder.Order(), (std::vector<std::string>{"a", "b", "c3"}));
    const auto first = recorder.Threads();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], first[1]);
    EXPECT_EQ(first[1], first[2]);
    // Jobs never run on the thread that queued them.
    EXPECT_NE(first[0], KernelThreadId());

    // The worker has ended, so this Start joins the ended thread and creates a new one.
    Asynchronous::Execute(&recorder, &Recorder::Record, std::string("d"));
    ASSERT_TRUE(WaitForCount(recorder, 4));
    ASSERT_TRUE(WaitUntilFinished());
    EXPECT_EQ(recorder.Order().back(), "d");
    EXPECT_NE(recorder.Threads().back(), first[0]) << "a finished worker must be replaced by a new thread";
}

TEST(Executor, PrimaryJobsRunBeforeSecondaryOnesQueuedEarlier) {
    Recorder recorder;
    auto* manager = Manager::Instance();
    // While "busy" holds the worker, both jobs below wait in their queues at the same time.
    Asynchronous::Execute(&recorder, &Recorder::WaitForGate, std::string("busy"));
    ASSERT_TRUE(WaitForCount(recorder, 1));
    // Queued before "primary", but the worker takes the Primary front first, so the expected order
    // is busy, primary, secondary.
    manager->AddSkeinJob(
        std::make_shared<Asynchronous::Job1<Recorder, void (Recorder::*)(const std::string&), std::string>>(
            &recorder, &Recorder::Record, "secondary"),
        Asynchronous::Secondary);
    manager->AddSkeinJob(
        std::make_shared<Asynchronous::Job1<Recorder, void (Recorder::*)(const std::string&), std::string>>(
            &recorder, &Recorder::Record, "primary"),
        Asynchronous::Primary);
    recorder.gateOpen.set_value();
    ASSERT_TRUE(WaitForCount(recorder, 3));
    ASSERT_TRUE(WaitUntilFinished());
    EXPECT_EQ(recorder.Order(), (std::vector<std::string>{"busy", "primary", "secondary"}));
}

TEST(Executor, JobOfUnknownTypeIsReleasedWithoutRunning) {
    Recorder recorder;
    auto job =
        std::make_shared<Asynchronous::Job1<Recorder, void (Recorder::*)(const std::string&), std::string>>(
            &recorder, &Recorder::Record, "never");
    // The value 2 is neither Primary nor Secondary, so AddSkeinJob returns before queueing; a
    // use_count of 1 shows only this local pointer still holds the job.
    Manager::Instance()->AddSkeinJob(job, static_cast<Asynchronous::Type>(2));
    EXPECT_EQ(job.use_count(), 1) << "the refused job must not be kept";
    // This later job proves that nothing of the refused job reached the queue.
    Asynchronous::Execute(&recorder, &Recorder::Record, std::string("after"));
    ASSERT_TRUE(WaitForCount(recorder, 1));
    ASSERT_TRUE(WaitUntilFinished());
    EXPECT_EQ(recorder.Order(), std::vector<std::string>{"after"});
}

TEST(Executor, JobMayQueueFurtherJobs) {
    Recorder recorder;
    // The worker pauses 10 ms before its first take, so "second" is queued before "first" runs;
    // "queued by first" therefore lands behind it.
    Asynchronous::Execute(&recorder, &Recorder::QueueAnother, std::string("first"));
    Asynchronous::Execute(&recorder, &Recorder::Record, std::string("second"));
    ASSERT_TRUE(WaitForCount(recorder, 3));
    ASSERT_TRUE(WaitUntilFinished());
    EXPECT_EQ(recorder.Order(), (std::vector<std::string>{"first", "second", "queued by first"}));
}

// A job added just as the worker decides to end must still run: either the ending worker takes it or a
// new one starts. Adds land at varied moments around the worker's 10 ms pause.
TEST(Executor, NoJobIsLostWhileTheWorkerEnds) {
    Recorder recorder;
    size_t expected = 0;
    for (int round = 0; round < 60; ++round) {
        Asynchronous::Execute(&recorder, &Recorder::Record, std::string("x"));
        ++expected;
        // The pause runs from 9000 to 11750 µs in 250 µs steps (for example, round 4 gives 10000
        // µs), so "y" is added just before, at or after the moment the worker takes "x" or decides
        // to end.
        std::this_thread::sleep_for(std::chrono::microseconds(9000 + (round % 12) * 250));
        Asynchronous::Execute(&recorder, &Recorder::Record, std::string("y"));
        ++expected;
        // A lost "y" would leave the count short, and this check would fail after 5 s.
        ASSERT_TRUE(WaitForCount(recorder, expected)) << "round " << round;
    }
    EXPECT_TRUE(WaitUntilFinished());
}

// A job that keeps queueing jobs while another thread stops the executor: no second worker may start
// behind the one being stopped (jobs never overlap), Stop returns once the worker ended, what was added
// meanwhile stays queued, and the next job added runs it on a fresh worker.
TEST(Executor, StopDuringAJobThatAddsJobsLeavesOneWorker) {
    struct Spawner {
        std::atomic<int> active{0};
        std::atomic<int> maxActive{0};
        std::atomic<int> ran{0};
        std::promise<void> started;
        // Raises maxActive to the current count unless another job already raised it higher; a
        // failed compare_exchange_weak reloads `seen` and the loop tries again.
        void Enter() {
            const int now = ++active;
            int seen = maxActive.load();
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
        }
        void Leave() {
            --active;
            ++ran;
        }
        void Short() {
            Enter();
            std::this_thread::sleep_for(2ms);
            Leave();
        }
        void Spawn() {
            Enter();
            // Lets the test thread call Stop while this job is still running.
            started.set_value();
            // Until the stop has begun, then on through it: every add lands while Stop waits.
            for (int i = 0; i < 500 && Manager::Instance()->GetExecutor().GetState() != Executor::Stopped;
                 ++i) {
                std::this_thread::sleep_for(1ms);
            }
            for (int i = 0; i < 5; ++i) {
                // With a Stop in progress, Start returns at once, so each Short job stays queued
                // and no second worker runs.
                Asynchronous::Execute(this, &Spawner::Short);
                std::this_thread::sleep_for(10ms);
            }
            Leave();
        }
    };
    Spawner spawner;
    auto started = spawner.started.get_future();
    Asynchronous::Execute(&spawner, &Spawner::Spawn);
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);

    // Stop runs on another thread and blocks until Spawn returns and the worker ends.
    auto stopped = std::async(std::launch::async, [] { Manager::Instance()->GetExecutor().Stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop deadlocked";
    EXPECT_EQ(spawner.maxActive.load(), 1) << "a second worker ran beside the one being stopped";
    // Only Spawn has run; the five Short jobs are still queued.
    EXPECT_EQ(spawner.ran.load(), 1) << "jobs added during the stop must stay queued";
    EXPECT_EQ(Manager::Instance()->GetExecutor().GetState(), Executor::Stopped);

    // This Start begins a new worker, which runs the five queued Short jobs and then this one: 1 +
    // 5 + 1 = 7.
    Asynchronous::Execute(&spawner, &Spawner::Short);
    for (int i = 0; i < 500 && spawner.ran.load() < 7; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(spawner.ran.load(), 7);
    EXPECT_EQ(spawner.maxActive.load(), 1);
    EXPECT_TRUE(WaitUntilFinished());
}

// Stop from inside a job does not wait for itself; the worker ends after that job and a later job
// runs on a new worker.
TEST(Executor, StopFromAJobEndsTheWorkerAfterIt) {
    struct Stopper {
        std::atomic<int> ran{0};
        void StopHere() {
            // Called on the worker's own thread: Stop sets Stopped and returns without joining,
            // and there is no shutdown, so the thread is not detached either.
            Manager::Instance()->GetExecutor().Stop();
            // The worker is still alive, so Start does nothing and this Count stays queued. After
            // StopHere returns, the worker sees Stopped and ends without taking it.
            Asynchronous::Execute(this, &Stopper::Count);
            ++ran;
        }
        void Count() { ++ran; }
    };
    Stopper stopper;
    Asynchronous::Execute(&stopper, &Stopper::StopHere);
    for (int i = 0; i < 500 && stopper.ran.load() < 1; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // An extra margin after ran reaches 1, so a Count that wrongly ran would show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stopper.ran.load(), 1) << "the job queued after the stop must wait for the next start";
    // Start joins the ended worker and starts a new one, which runs the Count left queued and then
    // this one: ran becomes 3.
    Asynchronous::Execute(&stopper, &Stopper::Count);
    for (int i = 0; i < 500 && stopper.ran.load() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(stopper.ran.load(), 3);
    EXPECT_TRUE(WaitUntilFinished());
}

// Run in a child process: queues a long job and three more, then exits while the first one runs. The
// static teardown must wait for the running job and drop the queued ones.
TEST(ExecutorTeardown, ChildQueuesJobsAndExits) {
    const char* out = std::getenv("KESTREL_TEARDOWN_OUT");
    // The variable is set only in the child spawned by QueuedJobsAreDroppedAtExit.
    if (out == nullptr) {
        GTEST_SKIP() << "runs only as the child of ExecutorTeardown.QueuedJobsAreDroppedAtExit";
    }
    struct Writer {
        std::string path;
        std::promise<void> started;
        void Slow(const std::string& line) {
            started.set_value();
            std::this_thread::sleep_for(300ms);
            std::ofstream(path, std::ios::app) << line << "\n";
        }
        void Fast(const std::string& line) { std::ofstream(path, std::ios::app) << line << "\n"; }
    };
    // Static and built before the first Execute creates the Manager, so exit destroys the Manager
    // first, and joins Slow, before destroying writer.
    static Writer writer{out, {}};
    auto started = writer.started.get_future();
    Asynchronous::Execute(&writer, &Writer::Slow, std::string("running"));
    for (int i = 0; i < 3; ++i) {
        Asynchronous::Execute(&writer, &Writer::Fast, std::string("queued"));
    }
    // Exit happens while Slow runs and the three Fast jobs are still queued.
    started.wait_for(5s);
    // std::exit runs the static destructors. ~Manager marks shutdown, the worker ends after Slow
    // writes its line, and the queued Fast jobs are released unrun.
    std::exit(0);
}

TEST(ExecutorTeardown, QueuedJobsAreDroppedAtExit) {
    const testsupport::TempFolder folder("kestrel-teardown");
    const std::string out = folder / "out.txt";
    // The child sees only this variable, PATH and any sanitizer settings.
    std::vector<std::string> environment = {"KESTREL_TEARDOWN_OUT=" + out};
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) {
            environment.push_back(std::string(keep) + "=" + value);
        }
    }
    os::SpawnOptions options;
    options.environment = environment;
    // Runs this same test binary, filtered to the child test.
    os::Process child = os::Process::Spawn(
        "/proc/self/exe", {"--gtest_filter=ExecutorTeardown.ChildQueuesJobsAndExits"}, options);
    ASSERT_TRUE(child.IsValid());
    ASSERT_TRUE(child.Wait(20000));
    EXPECT_EQ(child.ExitCode(), 0);
    std::ifstream in(out);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only Slow's line: it finished before the process ended, and no Fast job ran.
    EXPECT_EQ(content, "running\n");
}

}  // namespace
