/*
 * Tests CMessageLoop's thread-message dispatch. Messages posted or sent to the loop's thread id
 * are offered to the registered filters in the order they were added, and a filter that returns
 * true stops the offer. The quit message ends Run, and its wParam becomes Run's return value.
 * RecordingFilter logs each message id, answers a sent message with twice its wParam, and returns
 * a settable flag, so one type serves every case. Workers post from other threads while Run blocks
 * on the main thread, and each test joins its worker after Run returns.
 */
#include "CMessageLoop.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "CDlgOneBtn.h"
#include "support/UiTestSupport.h"

namespace {

// Records every message id it is offered, answers a message that carries a reply object with
// wParam doubled (21 becomes 42), and lets `handles` decide whether later filters see the message.
class RecordingFilter : public CMessageFilter {
public:
    bool PreTranslateMessage(const ThreadMessage& message) override {
        seen.push_back(message.message);
        // Only a message that carries a reply object gets an answer; doubling lets a test tell the
        // answer apart from the value that was sent.
        if (message.reply) message.reply->Reply(static_cast<int64_t>(message.wParam) * 2);
        return handles;
    }
    std::vector<uint32_t> seen;
    bool handles = false;
};

TEST(MessageLoop, OffersMessagesToFiltersInOrderAndEndsOnQuit) {
    CMessageLoop loop;
    ASSERT_TRUE(loop.IsRegistered());
    RecordingFilter first;
    RecordingFilter second;
    loop.AddMessageFilter(&first);
    loop.AddMessageFilter(&second);
    // Posted before the loop runs: waiting when it starts.
    ASSERT_TRUE(PostThreadMessage(loop.ThreadId(), 0x8101, 0, 0));
    // Already the default; set explicitly so the test needs both filters to see every message.
    first.handles = false;
    std::thread worker([&] {
        PostThreadMessage(loop.ThreadId(), 0x8102, 0, 0);
        // The quit's wParam is what Run returns, checked as 7 below; it is posted after 0x8102
        // from the same thread, and the test expects that message to be dispatched first.
        PostThreadMessage(loop.ThreadId(), CMessageLoop::kQuitMessage, 7, 0);
    });
    EXPECT_EQ(loop.Run(), 7);
    worker.join();
    // The quit message is not in the list: the test expects the loop to end on it without offering
    // it to the filters.
    EXPECT_EQ(first.seen, (std::vector<uint32_t>{0x8101, 0x8102}));
    EXPECT_EQ(second.seen, first.seen);
}

TEST(MessageLoop, AFilterThatHandlesAMessageHidesItFromLaterOnes) {
    CMessageLoop loop;
    RecordingFilter first;
    RecordingFilter second;
    first.handles = true;
    loop.AddMessageFilter(&first);
    loop.AddMessageFilter(&second);
    PostThreadMessage(loop.ThreadId(), 0x8101, 0, 0);
    // Quit is called before Run; the test relies on the request being queued behind the 0x8101
    // already posted, so Run dispatches that message once and then returns.
    loop.Quit(0);
    loop.Run();
    EXPECT_EQ(first.seen.size(), 1u);
    EXPECT_TRUE(second.seen.empty());
}

TEST(MessageLoop, SentMessageIsAnsweredByTheFilter) {
    CMessageLoop loop;
    RecordingFilter filter;
    loop.AddMessageFilter(&filter);
    int64_t result = -1;
    bool answered = false;
    std::thread worker([&] {
        // Blocks until a filter answers or the last argument's timeout runs out; `result` receives
        // the reply.
        answered = SendThreadMessage(loop.ThreadId(), 0x8101, 21, &result, 10000);
        // Quit only after the answer, so Run cannot end before the send has been handled.
        loop.Quit(0);
    });
    loop.Run();
    worker.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(result, 42);
}

// While a modal dialog runs its own loop, thread messages pass by: filters never see them, and a
// sender is released without an answer instead of waiting forever.
TEST(MessageLoop, MessagesDuringAModalDialogHaveNoEffect) {
    CMessageLoop loop;
    RecordingFilter filter;
    loop.AddMessageFilter(&filter);
    CDlgOneBtn dialog;
    // Starts true so the test can tell a send that returned false from one that never finished.
    std::atomic<bool> answered{true};
    std::atomic<bool> returned{false};
    int64_t result = -1;
    std::thread worker;
    // Runs inside DoModal's own loop, so both the posted message and the blocking send arrive
    // while the dialog is modal.
    WhenShown(dialog, [&] {
        PostThreadMessage(loop.ThreadId(), 0x8101, 0, 0);
        worker = std::thread([&] {
            answered = SendThreadMessage(loop.ThreadId(), 0x8102, 1, &result, 10000);
            returned = true;
        });
        // Waits for the sender to return before closing, which proves it was released during the
        // modal loop and not when the outer loop resumed.
        EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
        dialog.Close(true);
    });
    // A zero timer makes DoModal start from inside loop.Run(); the two messages posted after it
    // returns reach the outer loop, so only 0x8103 is recorded and the quit ends Run.
    QTimer::singleShot(0, [&] {
        dialog.DoModal();
        PostThreadMessage(loop.ThreadId(), 0x8103, 0, 0);
        PostThreadMessage(loop.ThreadId(), CMessageLoop::kQuitMessage, 0, 0);
    });
    loop.Run();
    worker.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(filter.seen, (std::vector<uint32_t>{0x8103}));
}

}  // namespace
