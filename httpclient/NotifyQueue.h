#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Stands in for a hidden message window: any thread posts (message, wParam, lParam); only the thread that
// made the queue handles them, when it pumps. Posting is thread-safe; the handler runs without the lock.
class NotifyQueue {
public:
    using Handler = std::function<void(uint32_t message, int64_t wParam, int64_t lParam)>;

    // The calling thread becomes the owner.
    explicit NotifyQueue(Handler handler);

    void Post(uint32_t message, int64_t wParam, int64_t lParam);
    // Posts unless the same message is still queued: for notices whose handler reads the current state
    // (progress), so that a queue its owner seldom or never pumps holds one of them, not one per change.
    void PostLatest(uint32_t message, int64_t wParam, int64_t lParam);
    // Drops a queued message that has nothing left to tell (its request has ended).
    void Withdraw(uint32_t message, int64_t wParam, int64_t lParam);
    size_t Queued();
    // Owner thread only: waits up to maxWait for a first message, then handles every queued one.
    // Answers how many were handled (0 on any other thread).
    size_t Pump(std::chrono::milliseconds maxWait);
    bool IsOwnerThread() const { return std::this_thread::get_id() == m_owner; }
    std::thread::id GetOwner() const { return m_owner; }

private:
    struct Message {
        uint32_t message;
        int64_t wParam;
        int64_t lParam;
        bool operator==(const Message&) const = default;
    };

    Handler m_handler;
    std::thread::id m_owner;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<Message> m_messages;
};
