/*
 * Gives each thread at most one message queue, found through a process-wide registry keyed by
 * thread id, so other threads can post to it, or send to it and wait for an answer. A sent message
 * carries a ThreadReply whose shared State the sender blocks on. That state is finished once: by
 * Reply, by the reply's destruction, or by Close releasing every owed answer. The owning thread
 * drains its queue with TryGet or Wait. An optional wake callback runs on the posting thread after
 * each post, and Close waits for any running callbacks before tearing the queue down.
 */
#include "ThreadMessage.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "os/DebugSink.h"

// What a blocked sender waits on. Written once: by the reply, or as "no answer" when the reply
// record dies unanswered.
struct ThreadReply::State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool answered = false;
    int64_t result = 0;

    // The first call decides the outcome, and later ones, such as the destructor after Reply,
    // change nothing. Notifying after unlocking lets woken waiters take the mutex at once.
    void Finish(bool withAnswer, int64_t value) {
        {
            std::lock_guard lock(mutex);
            if (finished) {
                return;
            }
            finished = true;
            answered = withAnswer;
            result = value;
        }
        done.notify_all();
    }
};

struct ThreadMessageQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    // The thread that built the queue; it is the registry key, and the thread the messages are
    // meant for.
    std::thread::id owner;
    // False when another queue already held this thread at construction; such a queue starts
    // closed.
    bool registered = false;
    bool closed = false;
    std::deque<ThreadMessage> messages;
    // The answers owed for sent messages, taken or not: closing the queue releases their senders even
    // when the serving thread took a message and will never answer it (it is ending).
    std::vector<std::weak_ptr<ThreadReply::State>> owed;
    std::function<void()> wake;
    // Counts wake callbacks running outside the lock right now; Close waits for it to reach 0
    // before taking the callback away.
    int runningWakes = 0;
};

namespace {

// Which thread is served by which queue.
class Registry {
public:
    static Registry& Instance() {
        static Registry registry;
        return registry;
    }

    // Returns false when the thread already has a queue, and the existing entry stays.
    bool Add(std::thread::id thread, const std::shared_ptr<ThreadMessageQueue::State>& state) {
        std::lock_guard lock(m_mutex);
        return m_queues.emplace(thread, state).second;
    }

    void Remove(std::thread::id thread, const ThreadMessageQueue::State* state) {
        std::lock_guard lock(m_mutex);
        const auto found = m_queues.find(thread);
        // The state is compared as well, so a closing queue never removes a newer queue registered
        // for the same thread.
        if (found != m_queues.end() && found->second.get() == state) {
            m_queues.erase(found);
        }
    }

    std::shared_ptr<ThreadMessageQueue::State> Find(std::thread::id thread) {
        std::lock_guard lock(m_mutex);
        const auto found = m_queues.find(thread);
        return found == m_queues.end() ? nullptr : found->second;
    }

private:
    std::mutex m_mutex;
    std::map<std::thread::id, std::shared_ptr<ThreadMessageQueue::State>> m_queues;
};

bool Post(std::thread::id thread, ThreadMessage message,
          const std::shared_ptr<ThreadReply::State>& owed = nullptr) {
    const std::shared_ptr<ThreadMessageQueue::State> state = Registry::Instance().Find(thread);
    if (!state) {
        return false;
    }
    // The callback is copied and counted under the lock and run outside it, so it may post again
    // without deadlocking, and Close cannot destroy it mid-call.
    std::function<void()> wake;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) {
            return false;
        }
        if (owed) {
            // Expired entries are pruned on every send, so finished replies do not pile up in a
            // long-lived queue.
            std::erase_if(state->owed,
                          [](const std::weak_ptr<ThreadReply::State>& reply) { return reply.expired(); });
            state->owed.push_back(owed);
        }
        state->messages.push_back(std::move(message));
        if (state->wake) {
            wake = state->wake;
            ++state->runningWakes;
        }
    }
    state->changed.notify_all();
    if (wake) {
        try {
            wake();
        } catch (...) {
            os::DebugOutput("[ThreadMessage] wake callback failed");
        }
        {
            std::lock_guard lock(state->mutex);
            --state->runningWakes;
        }
        state->changed.notify_all();
    }
    return true;
}

}  // namespace

ThreadReply::ThreadReply(std::shared_ptr<State> state) : m_state(std::move(state)) {}

// Dropping an unanswered reply releases its sender with "no answer"; after Reply this does
// nothing.
ThreadReply::~ThreadReply() { m_state->Finish(false, 0); }

void ThreadReply::Reply(int64_t result) { m_state->Finish(true, result); }

ThreadMessageQueue::ThreadMessageQueue() : m_state(std::make_shared<State>()) {
    m_state->owner = std::this_thread::get_id();
    m_state->registered = Registry::Instance().Add(m_state->owner, m_state);
    // A thread that already has a queue gets a closed one here: posts cannot reach it and
    // IsRegistered reports false.
    m_state->closed = !m_state->registered;
}

ThreadMessageQueue::~ThreadMessageQueue() { Close(); }

std::thread::id ThreadMessageQueue::GetThreadId() const { return m_state->owner; }

bool ThreadMessageQueue::IsRegistered() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->registered && !m_state->closed;
}

void ThreadMessageQueue::SetWakeCallback(std::function<void()> wake) {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->closed) {
        m_state->wake = std::move(wake);
    }
}

bool ThreadMessageQueue::TryGet(ThreadMessage& out) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->messages.empty()) {
        return false;
    }
    out = std::move(m_state->messages.front());
    m_state->messages.pop_front();
    return true;
}

bool ThreadMessageQueue::Wait(ThreadMessage& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    // Wakes on a new message, on Close or on timeout. A closed queue holds no messages, because
    // Close drops them, so Wait then returns false at once.
    m_state->changed.wait_for(lock, timeout, [&] { return m_state->closed || !m_state->messages.empty(); });
    if (m_state->messages.empty()) {
        return false;
    }
    out = std::move(m_state->messages.front());
    m_state->messages.pop_front();
    return true;
}

void ThreadMessageQueue::Close() {
    std::deque<ThreadMessage> dropped;
    std::vector<std::weak_ptr<ThreadReply::State>> owed;
    std::function<void()> wake;
    bool wasRegistered = false;
    {
        std::unique_lock lock(m_state->mutex);
        wasRegistered = m_state->registered;
        m_state->registered = false;
        m_state->closed = true;
        // New posts already fail once closed is set. This waits out wake callbacks that are
        // already under way and still use the state and the callback.
        m_state->changed.wait(lock, [&] { return m_state->runningWakes == 0; });
        dropped.swap(m_state->messages);
        owed.swap(m_state->owed);
        wake.swap(m_state->wake);
    }
    m_state->changed.notify_all();
    if (wasRegistered) {
        // Done after releasing the lock, because the registry takes its own mutex.
        Registry::Instance().Remove(m_state->owner, m_state.get());
    }
    // Outside the lock: dropping a sent message releases its sender with "no answer", and so does
    // closing while a taken one is still unanswered.
    dropped.clear();
    for (const std::weak_ptr<ThreadReply::State>& reply : owed) {
        if (const std::shared_ptr<ThreadReply::State> waiting = reply.lock()) {
            waiting->Finish(false, 0);
        }
    }
}

bool PostThreadMessage(std::thread::id thread, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    try {
        ThreadMessage posted;
        posted.message = message;
        posted.wParam = wParam;
        posted.lParam = lParam;
        return Post(thread, std::move(posted));
    } catch (...) {
        return false;
    }
}

bool SendThreadMessage(std::thread::id thread, uint32_t message, uintptr_t wParam, int64_t* result,
                       uint32_t timeoutMs) {
    // Sending to the calling thread would block the only thread that can answer, so it fails at
    // once.
    if (thread == std::this_thread::get_id()) {
        return false;
    }
    try {
        auto state = std::make_shared<ThreadReply::State>();
        {
            ThreadMessage sent;
            sent.message = message;
            sent.wParam = wParam;
            // The message holds the only reply object, so when the receiver drops the message
            // unanswered, the reply's destructor releases the sender.
            sent.reply = std::make_shared<ThreadReply>(state);
            // lParam gives the receiver the address of the ThreadReply; the message's shared
            // pointer keeps that object alive until the message is destroyed.
            sent.lParam = reinterpret_cast<intptr_t>(sent.reply.get());
            if (!Post(thread, std::move(sent), state)) {
                return false;
            }
        }
        std::unique_lock lock(state->mutex);
        const auto finished = [&] { return state->finished; };
        if (timeoutMs == kThreadMessageWaitForever) {
            state->done.wait(lock, finished);
        } else if (!state->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished)) {
            return false;
        }
        // Finished without an answer: the message was dropped, its reply was destroyed unanswered,
        // or the queue closed.
        if (!state->answered) {
            return false;
        }
        if (result != nullptr) {
            *result = state->result;
        }
        return true;
    } catch (...) {
        return false;
    }
}
