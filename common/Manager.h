#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Executor.h"
#include "JobBase.h"

namespace Asynchronous {

// Selects the queue of a job. Any other value is refused.
enum Type : uint32_t {
    Primary = 0,
    Secondary = 1,
};

// The tag of the process's one executor.
struct WorkerDefault {};

// The process's job executor: two FIFO queues (Primary first) served strictly one job at a time, in
// order, by a single worker thread (see Executor). Jobs may queue further jobs. The one instance is built
// on first use and torn down at unload: the worker finishes its current job and is joined, and jobs
// still queued are released without running. Every method is safe from any thread.
template <typename Worker>
class Manager {
public:
    static Manager* Instance() {
        static Manager instance;
        return &instance;
    }

    ~Manager() {
        {
            std::lock_guard lock(m_mutex);
            m_executor.ShutDownLocked();
        }
        m_executor.Stop();
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Queues `job` on the queue `type` and makes sure a worker runs. A job of another type, or an empty
    // pointer, is dropped.
    void AddSkeinJob(std::shared_ptr<JobBase> job, Type type) {
        if (!job || (type != Primary && type != Secondary)) {
            return;
        }
        std::lock_guard lock(m_mutex);
        (type == Primary ? m_primary : m_secondary).push_back(std::move(job));
        m_executor.Start();
    }

    // The next job: the front of the Primary queue, else of the Secondary queue, else empty.
    std::shared_ptr<JobBase> GetSkeinJob() {
        std::lock_guard lock(m_mutex);
        return PopLocked();
    }

    Executor<Worker>& GetExecutor() { return m_executor; }

private:
    friend class Executor<Worker>;

    Manager() = default;

    std::shared_ptr<JobBase> PopLocked() {
        for (auto* queue : {&m_primary, &m_secondary}) {
            if (!queue->empty()) {
                auto job = std::move(queue->front());
                queue->pop_front();
                return job;
            }
        }
        return nullptr;
    }

    // The worker's take: the next job, or empty (ending the worker) when stopped or the queues are empty.
    std::shared_ptr<JobBase> TakeJobOrFinish() {
        std::lock_guard lock(m_mutex);
        auto job = m_executor.GetState() == Executor<Worker>::Stopped ? nullptr : PopLocked();
        if (!job) {
            m_executor.EndLocked();
        }
        return job;
    }

    std::deque<std::shared_ptr<JobBase>> m_primary;
    std::deque<std::shared_ptr<JobBase>> m_secondary;
    std::mutex m_mutex;  // guards both queues; taken before the executor's mutex
    Executor<Worker> m_executor{*this};
};

namespace detail {

template <typename T, typename F, typename... Args>
std::shared_ptr<JobBase> MakeJob(T* target, F function, Args&&... args) {
    static_assert(sizeof...(Args) <= 3, "jobs take at most three arguments");
    if constexpr (sizeof...(Args) == 0) {
        return std::make_shared<Job0<T, F>>(target, function);
    } else if constexpr (sizeof...(Args) == 1) {
        return std::make_shared<Job1<T, F, std::decay_t<Args>...>>(target, function,
                                                                   std::forward<Args>(args)...);
    } else if constexpr (sizeof...(Args) == 2) {
        return std::make_shared<Job2<T, F, std::decay_t<Args>...>>(target, function,
                                                                   std::forward<Args>(args)...);
    } else {
        return std::make_shared<Job3<T, F, std::decay_t<Args>...>>(target, function,
                                                                   std::forward<Args>(args)...);
    }
}

}  // namespace detail

// Queues a call of `function` on `target` with copies of `args` (Primary queue). `target` is not owned
// and must outlive the job.
template <typename T, typename F, typename... Args>
void Execute(T* target, F function, Args&&... args) {
    Manager<WorkerDefault>::Instance()->AddSkeinJob(
        detail::MakeJob(target, function, std::forward<Args>(args)...), Primary);
}

}  // namespace Asynchronous
