#pragma once

#include <utility>

namespace Asynchronous {

// One unit of work for the executor. Jobs are always created and owned through std::shared_ptr of their
// concrete, final type (which destroys them as that type), so the destructor here is protected and not
// virtual.
class JobBase {
public:
    virtual void Invoke() = 0;

protected:
    JobBase() = default;
    ~JobBase() = default;
    JobBase(const JobBase&) = default;
    JobBase& operator=(const JobBase&) = default;
};

// A call of a member function `F` on a target `T`, with copies of its arguments. The target is not owned:
// it must outlive the job (the targets are process-wide singletons). The function's result is discarded.
template <typename T, typename F>
class Job0 final : public JobBase {
public:
    Job0(T* target, F function) : m_target(target), m_function(function) {}
    void Invoke() override { (m_target->*m_function)(); }

private:
    T* m_target;  // not owned; outlives this job
    F m_function;
};

template <typename T, typename F, typename A1>
class Job1 final : public JobBase {
public:
    Job1(T* target, F function, A1 a1) : m_target(target), m_function(function), m_a1(std::move(a1)) {}
    void Invoke() override { (m_target->*m_function)(std::as_const(m_a1)); }

private:
    T* m_target;  // not owned; outlives this job
    F m_function;
    A1 m_a1;
};

template <typename T, typename F, typename A1, typename A2>
class Job2 final : public JobBase {
public:
    Job2(T* target, F function, A1 a1, A2 a2)
        : m_target(target), m_function(function), m_a1(std::move(a1)), m_a2(std::move(a2)) {}
    void Invoke() override { (m_target->*m_function)(std::as_const(m_a1), std::as_const(m_a2)); }

private:
    T* m_target;  // not owned; outlives this job
    F m_function;
    A1 m_a1;
    A2 m_a2;
};

template <typename T, typename F, typename A1, typename A2, typename A3>
class Job3 final : public JobBase {
public:
    Job3(T* target, F function, A1 a1, A2 a2, A3 a3)
        : m_target(target),
          m_function(function),
          m_a1(std::move(a1)),
          m_a2(std::move(a2)),
          m_a3(std::move(a3)) {}
    void Invoke() override {
        (m_target->*m_function)(std::as_const(m_a1), std::as_const(m_a2), std::as_const(m_a3));
    }

private:
    T* m_target;  // not owned; outlives this job
    F m_function;
    A1 m_a1;
    A2 m_a2;
    A3 m_a3;
};

}  // namespace Asynchronous
