#pragma once

#include <atomic>
#include <chrono>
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
// object's mutex. Start and Stop may be called from any thread except the worker itself.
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

    // Starts the worker when stopped, or joins the finished one and starts anew; nothing while running
    // or once shut down. A failure to create the thread is raised as std::system_error.
    void Start() {
        std::lock_guard lock(m_mutex);
        if (m_shutDown || m_state.load() == Running) {
            return;
        }
        if (m_thread.joinable()) {
            // Finished: the thread has left its loop and takes no lock any more.
            m_thread.join();
        }
        // Running before the thread exists, so the new thread never sees a stale Stopped and leaves.
        const uint32_t previous = m_state.exchange(Running);
        try {
            m_thread = std::thread(&Executor::ExecutionLoop, this);
        } catch (...) {
            m_state.store(previous == Finished ? Stopped : previous);
            throw;
        }
    }

    // The worker ends after its current job; queued jobs stay queued. Blocks until the thread ended.
    void Stop() {
        std::thread old;
        {
            std::lock_guard lock(m_mutex);
            m_state.store(Stopped);
            old = std::move(m_thread);
        }
        Join(old);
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

    // Called by the worker with the queue mutex held, having found the queues empty: the decision to end
    // and the hand-over to a job added later are one step, so no job is left without a worker.
    void FinishLocked() {
        std::lock_guard lock(m_mutex);
        if (m_state.load() == Running) {
            m_state.store(Finished);
        }
    }

    static void Join(std::thread& thread) {
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            // Only when the process exits from inside a job: the worker cannot wait for itself, and the
            // process ends before the thread could touch this object again.
            thread.detach();
            return;
        }
        thread.join();
    }

    void ExecutionLoop() {
        while (m_state.load() != Stopped) {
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
    std::mutex m_mutex;        // guards m_thread and state changes
    std::thread m_thread;
    std::atomic<uint32_t> m_state{Stopped};
    bool m_shutDown = false;
};

}  // namespace Asynchronous
