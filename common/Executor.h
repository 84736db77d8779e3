#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "os/DebugSink.h"

namespace Asynchronous {

template <typename Worker>
class Manager;

// The one worker thread of a Manager. The thread exists only while there is work: it pauses 10 ms
// before each job, ends by itself when the queues are empty (state Finished), and the next job added
// starts a fresh one. Owned by its Manager; the Manager's queue mutex is always taken before this
// object's mutex.
//
// Starting and stopping are one state machine under this object's mutex: at most one worker thread
// is alive at any time. A job added while a Stop is waiting for the worker stays queued (no second
// worker starts behind the one being stopped); the next Start after the Stop runs it. Start and Stop
// may be called from any thread, Stop also from a job (then it does not wait for the worker, which
// ends after that job).
template <typename Worker>
class Executor {
public:
    enum State : uint32_t {
        Stopped = 0,  // no thread, or told to stop
        Running = 1,
        Finished = 2,  // the thread ran out of work and ended, not joined yet
    };

    explicit Executor(Manager<Worker>& owner) : m_owner(owner) {}
    ~Executor() { Stop(); }
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Starts the worker when stopped, or joins the finished one and starts anew; nothing while a worker
    // is alive, while a Stop is in progress, or once shut down. A failure to create the thread is raised
    // as std::system_error.
    void Start() {
        std::lock_guard lock(m_mutex);
        if (m_shutDown || m_stopping || (m_thread.joinable() && !m_threadEnded)) {
            return;
        }
        if (m_thread.joinable()) {
            // The old worker has taken its last lock and is leaving: the join is short and lock-free.
            m_thread.join();
        }
        // Running before the thread exists, so the new thread never sees a stale Stopped and leaves.
        const uint32_t previous = m_state.exchange(Running);
        try {
            m_thread = std::thread(&Executor::ExecutionLoop, this);
            m_threadEnded = false;
        } catch (...) {
            m_state.store(previous == Finished ? Stopped : previous);
            throw;
        }
    }

    // The worker ends after its current job; queued jobs stay queued. Blocks until the thread has ended,
    // unless called from a job of that worker.
    void Stop() {
        std::thread old;
        {
            std::unique_lock lock(m_mutex);
            // One stop at a time: a second caller waits for the first one's join.
            m_stopDone.wait(lock, [this] { return !m_stopping; });
            m_state.store(Stopped);
            if (!m_thread.joinable()) {
                return;
            }
            if (m_thread.get_id() == std::this_thread::get_id()) {
                if (m_shutDown) {
                    // The process exits from inside a job: the worker cannot wait for itself, and the
                    // process ends before the thread could touch this object again.
                    m_thread.detach();
                }
                return;
            }
            m_stopping = true;
            old = std::move(m_thread);
        }
        // No lock held: the worker's current job may still queue jobs (they stay queued).
        old.join();
        {
            std::lock_guard lock(m_mutex);
            m_stopping = false;
        }
        m_stopDone.notify_all();
    }

    uint32_t GetState() const { return m_state.load(); }

private:
    friend class Manager<Worker>;

    // Teardown: the caller holds the queue mutex, so the worker can take no further job.
    void ShutDownLocked() {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
        m_state.store(Stopped);
    }

    // Called by the worker with the queue mutex held when it takes no further job (queues empty, or
    // stopped): the decision to end and the hand-over to a job added later are one step, so no job is
    // left without a worker. The worker takes no lock after this.
    void EndLocked() {
        std::lock_guard lock(m_mutex);
        if (m_state.load() == Running) {
            m_state.store(Finished);
        }
        m_threadEnded = true;
    }

    void ExecutionLoop() {
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto job = m_owner.TakeJobOrFinish();
            if (!job) {
                return;
            }
            try {
                job->Invoke();
            } catch (const std::exception& e) {
                os::DebugOutput(std::string("[Asynchronous] job failed: ") + e.what());
            } catch (...) {
                os::DebugOutput("[Asynchronous] job failed");
            }
        }
    }

    Manager<Worker>& m_owner;  // not owned; owns this object
    std::mutex m_mutex;        // guards the members below and every state change
    std::condition_variable m_stopDone;
    std::thread m_thread;
    std::atomic<uint32_t> m_state{Stopped};
    bool m_threadEnded = false;  // m_thread has taken its last job and is leaving
    bool m_stopping = false;     // a Stop is joining the worker it took out of m_thread
    bool m_shutDown = false;
};

}  // namespace Asynchronous
