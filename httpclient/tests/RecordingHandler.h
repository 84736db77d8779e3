/*
 * Records logs, responses, errors and progress values from a request in vectors guarded by one
 * mutex, so test threads can read them while the request reports. OnResponse and OnError wake
 * waiters through a condition variable, and WaitResponses and WaitErrors block until a count is
 * reached or the timeout passes. Each response is also passed on through NotifyDecorateResponse;
 * after ThrowOnResponse, OnResponse then throws.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "IResponseHandler.h"

// Records what a request reports and passes its outcome on to coalesced handlers, as an application
// handler does.
class RecordingHandler : public IResponseHandler {
public:
    struct Outcome {
        RequestStatus status;
        std::string body;
    };

    void OnLog(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_logs.push_back(text);
    }
    // The response is recorded and passed on before any throw, so a test can see both the outcome
    // and how the caller copes with a throwing handler. Waiters are notified after the lock is
    // released.
    void OnResponse(RequestStatus status, const std::string& body) override {
        {
            std::lock_guard lock(m_mutex);
            m_responses.push_back({status, body});
            m_thread = std::this_thread::get_id();
        }
        m_changed.notify_all();
        NotifyDecorateResponse(status, body);
        if (m_throw) throw std::runtime_error("handler failure");
    }
    void OnError(RequestStatus status, const std::string& text) override {
        {
            std::lock_guard lock(m_mutex);
            m_errors.push_back({status, text});
        }
        m_changed.notify_all();
    }
    void OnProgress(int progress, ProgressFlag flag) override {
        std::lock_guard lock(m_mutex);
        m_progress.push_back(progress);
        (void)flag;
    }

    // Returns true once at least count responses have arrived, or false if the timeout passes
    // first.
    bool WaitResponses(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_responses.size() >= count; });
    }
    bool WaitErrors(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_errors.size() >= count; });
    }
    // The accessors return copies taken under the lock.
    std::vector<Outcome> Responses() {
        std::lock_guard lock(m_mutex);
        return m_responses;
    }
    std::vector<Outcome> Errors() {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    std::vector<std::string> Logs() {
        std::lock_guard lock(m_mutex);
        return m_logs;
    }
    std::vector<int> Progress() {
        std::lock_guard lock(m_mutex);
        return m_progress;
    }
    std::thread::id ResponseThread() {
        std::lock_guard lock(m_mutex);
        return m_thread;
    }
    void ThrowOnResponse() { m_throw = true; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Outcome> m_responses;
    std::vector<Outcome> m_errors;
    std::vector<std::string> m_logs;
    std::vector<int> m_progress;
    std::thread::id m_thread;
    std::atomic<bool> m_throw{false};
};
