/*
 * Tests per-thread message queues. A ThreadMessageQueue built on a thread registers that thread's
 * id, and PostThreadMessage queues a message and calls the wake callback without waiting.
 * SendThreadMessage blocks until the owner calls Reply on the message's reply, the message is
 * dropped unanswered, the queue closes, or a timeout runs out. A sent message carries its reply
 * object both in reply and as a pointer in lParam. ServingThread runs a queue on a thread of its
 * own and hands each message to a callback.
 */
#include "ThreadMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A thread that owns a queue and serves it with `serve` until told to stop.
class ServingThread {
public:
    // The constructor does not return until the thread has built its queue, so Id() names a
    // registered thread before anything is sent. Capturing the local promise by reference works
    // because id.get() waits for set_value.
    explicit ServingThread(std::function<void(ThreadMessage&)> serve) {
        std::promise<std::thread::id> ready;
        auto id = ready.get_future();
        m_thread = std::jthread([this, serve, &ready](std::stop_token stop) {
            ThreadMessageQueue queue;
            ready.set_value(std::this_thread::get_id());
            while (!stop.stop_requested()) {
                ThreadMessage message;
                // The 10 ms wait bounds how long a stop request goes unnoticed.
                if (queue.Wait(message, 10ms)) {
                    serve(message);
                }
            }
        });
        m_id = id.get();
    }

    std::thread::id Id() const { return m_id; }
    void Stop() {
        m_thread.request_stop();
        m_thread.join();
    }

private:
    std::thread::id m_id;
    std::jthread m_thread;
};

TEST(ThreadMessageTest, PostedMessagesArriveInOrderAndWakeTheOwner) {
    ThreadMessageQueue queue;
    ASSERT_TRUE(queue.IsRegistered());
    std::atomic<int> wakes{0};
    queue.SetWakeCallback([&] { ++wakes; });

    std::thread poster([&] {
        EXPECT_TRUE(PostThreadMessage(queue.GetThreadId(), 0x8003, 0, 1));
        EXPECT_TRUE(PostThreadMessage(queue.GetThreadId(), 0x8005, 1, 1));
    });
    poster.join();

    // Both callbacks ran before the poster thread finished, one for each post.
    EXPECT_EQ(wakes.load(), 2);
    ThreadMessage message;
    ASSERT_TRUE(queue.TryGet(message));
    EXPECT_EQ(message.message, 0x8003u);
    // Posted messages carry no reply.
    EXPECT_EQ(message.reply, nullptr);
    ASSERT_TRUE(queue.TryGet(message));
    EXPECT_EQ(message.message, 0x8005u);
    EXPECT_EQ(message.wParam, 1u);
    EXPECT_FALSE(queue.TryGet(message));
}

TEST(ThreadMessageTest, ThreadsWithoutAQueueRefuseMessages) {
    std::thread::id gone;
    // The id of a thread that has exited and never had a queue.
    std::thread([&] { gone = std::this_thread::get_id(); }).join();
    EXPECT_FALSE(PostThreadMessage(gone, 1, 0, 0));
    int64_t result = -1;
    EXPECT_FALSE(SendThreadMessage(gone, 1, 0, &result, 1000));
    // On failure the result is left as it was.
    EXPECT_EQ(result, -1);

    ThreadMessageQueue first;
    // A second queue on the same thread does not register, and the first stays registered.
    ThreadMessageQueue second;  // one queue per thread
    EXPECT_TRUE(first.IsRegistered());
    EXPECT_FALSE(second.IsRegistered());
    first.Close();
    // After Close, posts to this thread are refused.
    EXPECT_FALSE(PostThreadMessage(std::this_thread::get_id(), 1, 0, 0));
}

TEST(ThreadMessageTest, SendBlocksUntilTheOwnerReplies) {
    std::atomic<bool> answered{false};
    ServingThread ui([&](ThreadMessage& message) {
        ASSERT_NE(message.reply, nullptr);
        // lParam holds the same reply pointer that the handler uses to answer.
        EXPECT_EQ(message.lParam, reinterpret_cast<intptr_t>(message.reply.get()));
        std::this_thread::sleep_for(50ms);  // the user thinks
        answered = true;
        reinterpret_cast<ThreadReply*>(message.lParam)->Reply(6);
    });
    int64_t result = -1;
    // With no timeout the call waits through the 50 ms handler and returns the value passed to
    // Reply.
    EXPECT_TRUE(SendThreadMessage(ui.Id(), 0x8008, 0, &result));
    EXPECT_TRUE(answered);
    EXPECT_EQ(result, 6);
    ui.Stop();
}

TEST(ThreadMessageTest, SendersAreReleasedWithoutAnswer) {
    // The owner drops the message without replying.
    ServingThread careless([](ThreadMessage&) {});
    int64_t result = -1;
    // The handler drops the message without Reply, and the sender returns false instead of waiting
    // forever.
    EXPECT_FALSE(SendThreadMessage(careless.Id(), 0x8008, 0, &result));
    EXPECT_EQ(result, -1);
    careless.Stop();

    // The owner stops serving while a sender waits: closing the queue releases it.
    std::promise<std::thread::id> idPromise;
    std::promise<void> closeNow;
    std::jthread owner([&] {
        ThreadMessageQueue queue;
        idPromise.set_value(std::this_thread::get_id());
        closeNow.get_future().wait();
    });
    const std::thread::id ownerId = idPromise.get_future().get();
    auto sender =
        std::async(std::launch::async, [&] { return SendThreadMessage(ownerId, 0x8008, 0, &result); });
    // The owner never reads its queue, so the sender is still blocked after 100 ms.
    EXPECT_EQ(sender.wait_for(100ms), std::future_status::timeout);
    // The owner thread returns, destroying its queue, and that releases the sender.
    closeNow.set_value();
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(sender.get());
    EXPECT_EQ(result, -1);
}

// The owner took the question and is ending without answering it (its loop will never return, as
// when the process exits from inside a modal dialog): closing its queue releases the sender, and a
// late answer changes nothing.
TEST(ThreadMessageTest, ClosingReleasesASenderWhoseMessageWasTakenButNotAnswered) {
    ThreadMessageQueue queue;
    int64_t result = -1;
    auto sender = std::async(std::launch::async,
                             [&] { return SendThreadMessage(queue.GetThreadId(), 0x8008, 0, &result); });
    ThreadMessage taken;
    // The message has left the queue, so only closing the queue can release the sender now.
    ASSERT_TRUE(queue.Wait(taken, 10s));
    ASSERT_NE(taken.reply, nullptr);
    EXPECT_EQ(sender.wait_for(100ms), std::future_status::timeout);

    queue.Close();
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(sender.get());
    // The answer comes after the sender was released, so result stays -1.
    taken.reply->Reply(6);
    EXPECT_EQ(result, -1);
}

TEST(ThreadMessageTest, SendTimesOutAndRefusesItsOwnThread) {
    ThreadMessageQueue queue;
    int64_t result = -1;
    // Sending to one's own thread fails at once instead of waiting for itself.
    EXPECT_FALSE(SendThreadMessage(queue.GetThreadId(), 0x8008, 0, &result));  // would wait for itself

    std::atomic<bool> done{false};
    std::thread sender([&] {
        // Nobody reads the queue, so the 50 ms timeout ends the send with false.
        EXPECT_FALSE(SendThreadMessage(queue.GetThreadId(), 0x8008, 0, &result, 50));
        done = true;
    });
    sender.join();
    EXPECT_TRUE(done);
    // The late answer goes nowhere and harms nothing.
    ThreadMessage message;
    // The timed-out message is still in the queue; answering it now leaves result unchanged.
    ASSERT_TRUE(queue.TryGet(message));
    message.reply->Reply(7);
    EXPECT_EQ(result, -1);
}

}  // namespace
