#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "SkeinExport.h"

// Thread messages: a per-thread message queue that other threads post to, and a blocking send for
// a question that needs an answer (the worker asks the UI thread and waits for the user).
//
// The thread that serves messages owns a ThreadMessageQueue (which registers it under its thread
// id) and takes messages with TryGet or Wait, typically from its event loop after the wake callback
// fired. Posting to a thread without a queue fails. Destroying (or closing) a queue releases every
// sender still waiting for an answer from it with "no answer", also for a message the thread has
// taken and not answered yet; so does dropping a sent message without replying. No sender blocks
// forever on a thread that stops serving.

class SKEIN_API ThreadReply {
public:
    struct State;
    explicit ThreadReply(std::shared_ptr<State> state);
    // Releases the sender with "no answer" unless Reply was called.
    ~ThreadReply();
    ThreadReply(const ThreadReply&) = delete;
    ThreadReply& operator=(const ThreadReply&) = delete;

    // Hands `result` to the blocked sender and releases it. Only the first call counts. Any thread.
    void Reply(int64_t result);

private:
    std::shared_ptr<State> m_state;
};

struct ThreadMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    // For a message sent with SendThreadMessage: the address of `reply` (a ThreadReply*), valid as
    // long as this message (or a copy of it) lives.
    intptr_t lParam = 0;
    // Set only for a sent message: the record through which the serving thread answers.
    std::shared_ptr<ThreadReply> reply;
};

// Owned by the thread it serves: construct it on that thread, destroy it there (or anywhere after
// that thread stopped taking messages). All methods are thread-safe.
class SKEIN_API ThreadMessageQueue {
public:
    // Registers a queue for the calling thread. A thread has at most one queue: when it already has
    // one, this one stays unregistered (IsRegistered() false) and receives nothing.
    ThreadMessageQueue();
    // Closes the queue (see Close).
    ~ThreadMessageQueue();
    ThreadMessageQueue(const ThreadMessageQueue&) = delete;
    ThreadMessageQueue& operator=(const ThreadMessageQueue&) = delete;

    std::thread::id GetThreadId() const;
    bool IsRegistered() const;

    // Called on the posting thread after each message is queued, without any lock held. It must not
    // block (for a Qt loop: queue a call to the owning thread that drains TryGet). Replaces an
    // earlier callback; Close() waits for calls that are running and makes no further calls.
    void SetWakeCallback(std::function<void()> wake);

    // Takes the oldest message; false when there is none.
    bool TryGet(ThreadMessage& out);
    // Blocks up to `timeout` for a message; false on time-out or once the queue is closed.
    bool Wait(ThreadMessage& out, std::chrono::milliseconds timeout);

    // Unregisters the queue: further posts to this thread fail, queued messages are dropped (their
    // senders get "no answer"), Wait returns false. Idempotent.
    void Close();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Queues a message for `thread`. False when that thread has no queue.
SKEIN_API bool PostThreadMessage(std::thread::id thread, uint32_t message, uintptr_t wParam, intptr_t lParam);

inline constexpr uint32_t kThreadMessageWaitForever = 0xFFFFFFFF;

// Queues a message with a reply record (see ThreadMessage::reply) and blocks until the target
// thread replies: then true and *result holds the answer. False, with *result unchanged, when the
// target has no queue, is the calling thread itself (it could never answer), closes its queue or
// drops the message unanswered, or when `timeoutMs` passes (kThreadMessageWaitForever: no limit).
SKEIN_API bool SendThreadMessage(std::thread::id thread, uint32_t message, uintptr_t wParam, int64_t* result,
                                 uint32_t timeoutMs = kThreadMessageWaitForever);
