/*
 * Drives CUIManager the way the tool does. The manager is the first filter of a CMessageLoop,
 * worker threads post or send WM_TOOL_* messages, and the tests check which dialogs appear, where
 * their parts sit, what a blocked sender receives and whether the finish callback runs. The
 * UiManager fixture loads the shipped strings, builds the dialogs, and makes the finish callback
 * count finishes and quit the loop. RecordingFilter sits after the manager to show what gets
 * through. RunLoop adds a ten-second guard, and user actions run in WhenShown callbacks inside
 * whichever loop shows the dialog.
 */
#include "CUIManager.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "CColorStatic.h"
#include "CCustomImageButton.h"
#include "CGifEx.h"
#include "CMessageLoop.h"
#include "CMultiProgress.h"
#include "SkeinConfiguration.h"
#include "ToolMessage.h"
#include "support/UiTestSupport.h"

namespace {

// Exit code the guard timer quits with; it differs from the 0 the tests expect, so a test that
// hangs fails its RunLoop check.
constexpr int kLoopTimedOut = 99;

// Records what reaches the UI thread's filters after the UI manager (the tool manager's place).
class RecordingFilter : public CMessageFilter {
public:
    // Returns false so nothing stops here; being the second filter, it is offered a message only
    // when the manager's filter returned false.
    bool PreTranslateMessage(const ThreadMessage& message) override {
        seen.push_back(message.message);
        return false;
    }
    std::vector<uint32_t> seen;
};

class UiManager : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv returns null when the variable is unset, and building a std::string from null is
        // undefined, so the test environment must set KESTREL_UI_LOCALES.
        strings.SetPath(std::string(std::getenv("KESTREL_UI_LOCALES")) + "/strings.json");
        ASSERT_EQ(strings.Load(), 0);
        ui = std::make_unique<CUIManager>(strings);
        ui->InitDialogs();
        // Quitting here is what makes RunLoop return 0 in tests that end with a user's click;
        // `finishes` lets them check that the callback ran exactly once.
        ui->SetFinishCallback([this] {
            ++finishes;
            loop.Quit(0);
        });
        // Order matters: the manager is offered each message first and the recorder second.
        loop.AddMessageFilter(ui.get());
        loop.AddMessageFilter(&recorder);
    }
    void TearDown() override {
        // The manager's filter is removed because `ui` is destroyed before `loop` (members are
        // destroyed in reverse order of declaration); this way the loop holds no pointer to it.
        ui->DestroyWindows();
        loop.RemoveMessageFilter(ui.get());
    }

    // Runs the outer loop until something quits it (at most ten seconds).
    int RunLoop() {
        QTimer guard;
        guard.setSingleShot(true);
        // The guard is local to RunLoop and stops when destroyed, so it cannot quit a later Run.
        QObject::connect(&guard, &QTimer::timeout, [this] { loop.Quit(kLoopTimedOut); });
        guard.start(10000);
        return loop.Run();
    }
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
        // ASSERT inside a void helper returns only from the helper, so a failed post marks the
        // test failed while the test body carries on.
        ASSERT_TRUE(PostThreadMessage(loop.ThreadId(), message, wParam, lParam));
    }

    LocaleStrings strings;
    CMessageLoop loop;
    RecordingFilter recorder;
    std::unique_ptr<CUIManager> ui;
    int finishes = 0;
};

// Names each expected rectangle, so a mismatch message says which part of the dialog is off.
struct Placed {
    const char* name;
    QRect rect;
};

// Pairs expected and actual entries by position; the size assertion comes first so the loop cannot
// read past either vector.
void ExpectPlaced(const std::vector<Placed>& expected, const std::vector<QRect>& actual, const char* dialog) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i].rect) << dialog << ": " << expected[i].name;
    }
}

TEST_F(UiManager, DialogsAreLaidOutAsTheTableSays) {
    // The completion and failure dialogs share one layout, so one table checks both.
    CDlgOneBtn* results[] = {&ui->CompleteDialog(), &ui->FailDialog()};
    for (CDlgOneBtn* dialog : results) {
        ASSERT_TRUE(dialog->Create());
        EXPECT_EQ(dialog->Window()->size(), QSize(320, 210));
        CCustomTitleBar* bar = dialog->TitleBarWidget();
        ASSERT_NE(bar, nullptr);
        // Result dialogs keep a close button but have no minimise button; the consent dialog below
        // has neither.
        EXPECT_EQ(bar->MinimiseButton(), nullptr);
        ExpectPlaced(
            {{"picture", {147, 42, 25, 25}},
             {"message", {10, 95, 300, 50}},
             {"button", {30, 145, 260, 40}},
             {"title bar", {0, 0, 320, 30}},
             {"close", {295, 2, 20, 20}},
             {"title", {5, 5, 280, 50}}},
            {dialog->PictureRect(), dialog->MessageStatic()->geometry(), dialog->Button()->geometry(),
             bar->geometry(), bar->CloseButton()->geometry(), bar->TitleStatic()->geometry()},
            "result");
        dialog->DestroyWindow();
    }

    CDlgTwoBtn& consent = ui->AgreementDialog();
    ASSERT_TRUE(consent.Create());
    EXPECT_EQ(consent.Window()->size(), QSize(420, 300));
    EXPECT_EQ(consent.TitleBarWidget()->CloseButton(), nullptr);
    EXPECT_EQ(consent.TitleBarWidget()->MinimiseButton(), nullptr);
    // The two buttons are 175 wide with a 17-pixel gap between them: 26+175 = 201 and 218-201 =
    // 17.
    ExpectPlaced({{"picture", {197, 47, 25, 25}},
                  {"message", {20, 95, 380, 150}},
                  {"left", {26, 230, 175, 40}},
                  {"right", {218, 230, 175, 40}}},
                 {consent.PictureRect(), consent.MessageStatic()->geometry(),
                  consent.LeftButton()->geometry(), consent.RightButton()->geometry()},
                 "consent");
    consent.DestroyWindow();

    CDlgProgressBar& progress = ui->ProgressDialog();
    ASSERT_TRUE(progress.Create());
    EXPECT_EQ(progress.Window()->size(), QSize(300, 250));
    CCustomTitleBar* bar = progress.TitleBarWidget();
    ExpectPlaced(
        {{"picture", {137, 52, 25, 25}},
         {"label", {100, 180, 100, 50}},
         {"bar", {50, 160, 200, 10}},
         {"button", {112, 182, 75, 25}},
         {"close", {275, 2, 20, 20}},
         {"minimise", {250, 2, 20, 20}}},
        {progress.PictureRect(), progress.Label()->geometry(), progress.Bar()->geometry(),
         progress.Button()->geometry(), bar->CloseButton()->geometry(), bar->MinimiseButton()->geometry()},
        "progress");
    // The progress dialog's button starts hidden; the table still checks where it would appear.
    EXPECT_TRUE(progress.Button()->isHidden());
    progress.DestroyWindow();
}

TEST_F(UiManager, TextsFollowTheLanguageChosenOnAWorkerThread) {
    // Language 0 is chosen on the main thread first; the worker then chooses 1 and rebuilds the
    // dialogs, so the texts must follow the last choice even when it was made off the UI thread.
    strings.SelectLanguage(0);
    std::thread worker([this] {
        strings.SelectLanguage(1);
        ui->InitDialogs();
        // The show request goes through the loop, so the manager handles it on the loop's thread
        // with the texts the worker chose.
        PostThreadMessage(loop.ThreadId(), WM_TOOL_SHOW_PROGRESS, 0, 0);
        PostThreadMessage(loop.ThreadId(), CMessageLoop::kQuitMessage, 0, 0);
    });
    RunLoop();
    worker.join();
    ASSERT_TRUE(ui->ProgressDialog().IsWindow());
    // Language 1 is Korean (see LocaleStrings_test), hence the Korean cancel text and font.
    EXPECT_EQ(ui->ProgressDialog().Button()->text(), QString::fromUtf8("취소"));
    EXPECT_EQ(ui->ProgressDialog().FontName(), QStringLiteral("Noto Sans CJK KR"));
    EXPECT_EQ(ui->ProgressDialog().TitleBarWidget()->TitleStatic()->Text(),
              QString::fromStdWString(SkeinConfiguration::GetAppTitleName()));
}

// One consent scenario: a label for the test name, the action that answers the question, and the
// reply the worker should receive.
struct ConsentCase {
    const char* name;
    std::function<void(CUIManager&)> act;
    int64_t expected;
};

class Consent : public UiManager, public ::testing::WithParamInterface<ConsentCase> {};

// The worker asks and blocks; the answer is what the user did. A plain close (Alt+F4) only
// minimises the question, so the worker keeps waiting until a real answer or a forced close.
TEST_P(Consent, WorkerGetsTheUsersAnswer) {
    const ConsentCase& c = GetParam();
    int64_t result = -1;
    bool sent = false;
    std::thread worker([&] {
        // Sends with a reply record so the manager can answer with the user's choice; loop.Quit
        // runs only after that answer has come back.
        sent = SendThreadMessage(loop.ThreadId(), WM_TOOL_ASK_AGREEMENT, 0, &result);
        loop.Quit(0);
    });
    WhenShown(ui->AgreementDialog(), [&] {
        // The window system's close request comes before the real answer; the checks below prove
        // it only minimised the dialog and sent no reply.
        ui->AgreementDialog().Window()->close();
        EXPECT_TRUE(WaitFor([&] { return ui->AgreementDialog().Window()->isMinimized(); }));
        EXPECT_EQ(result, -1);
        c.act(*ui);
    });
    // The 0 comes from the worker's Quit after its send returns, not from the guard.
    EXPECT_EQ(RunLoop(), 0);
    worker.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(result, c.expected);
    // Every answer, including the forced close, leaves the dialog destroyed.
    EXPECT_FALSE(ui->AgreementDialog().IsWindow());
}

// Each case is named by its label, so a failure reports Agree, Refuse or ForcedClose.
INSTANTIATE_TEST_SUITE_P(
    Answers, Consent,
    ::testing::Values(
        ConsentCase{
            "Agree",
            [](CUIManager& u) { QTest::mouseClick(u.AgreementDialog().LeftButton(), Qt::LeftButton); }, 6},
        ConsentCase{
            "Refuse",
            [](CUIManager& u) { QTest::mouseClick(u.AgreementDialog().RightButton(), Qt::LeftButton); }, 7},
        ConsentCase{"ForcedClose", [](CUIManager& u) { u.CloseAll(); }, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Posted rather than sent, the request carries no reply record; the test expects the manager to
// show no question in that case.
TEST_F(UiManager, AgreementWithoutReplyRecordShowsNothing) {
    Post(WM_TOOL_ASK_AGREEMENT, 0, 0);
    Post(CMessageLoop::kQuitMessage, 0, 0);
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_FALSE(ui->AgreementDialog().IsWindow());
}

// Both requests are queued before Run and handled back to back; the second must reuse the open
// dialog and not create another window.
TEST_F(UiManager, TwoShowProgressMessagesGiveOneDialog) {
    Post(WM_TOOL_SHOW_PROGRESS, 0, 0);
    Post(WM_TOOL_SHOW_PROGRESS, 0, 0);
    Post(CMessageLoop::kQuitMessage, 0, 0);
    RunLoop();
    EXPECT_TRUE(ui->ProgressDialog().IsWindow());
    EXPECT_EQ(ShownDialogWindows(), 1);
}

// The upload's end: the worker sets 100 % and asks for the completion dialog, while the progress
// dialog closes itself at 100 % and asks for it too. The user sees one completion dialog, and its
// button finishes the tool once.
TEST_F(UiManager, FullProgressLeadsToOneCompletionDialog) {
    Post(WM_TOOL_SHOW_PROGRESS, 0, 0);
    std::atomic<int> completionsShown{0};
    // Counts each time the completion dialog appears and clicks its button 100 ms later, from
    // within that dialog's modal loop; the progress dialog must already be gone by then.
    std::function<void()> clickWhenShown = [&] {
        ++completionsShown;
        EXPECT_FALSE(ui->ProgressDialog().IsWindow());
        QTimer::singleShot(100, [&] { QTest::mouseClick(ui->CompleteDialog().Button(), Qt::LeftButton); });
    };
    WhenShown(ui->ProgressDialog(), [&] {
        WhenShown(ui->CompleteDialog(), clickWhenShown);
        // Joined at once, so both the progress update and the completion request are in flight
        // before this callback hands control back to the loop.
        std::thread worker([this] {
            ui->SetProgress(100, 0);
            PostThreadMessage(loop.ThreadId(), WM_TOOL_SHOW_COMPLETE, 1, 1);
        });
        worker.join();
    });
    // Marked busy here, so the check below shows that the finish path set the manager idle again.
    ui->SetIdle(false);
    EXPECT_EQ(RunLoop(), 0);
    // Anything still queued would show a second dialog now.
    QTimer::singleShot(200, [&] {
        if (ui->CompleteDialog().IsWindow()) {
            ++completionsShown;
            ui->CompleteDialog().DestroyWindow();
        }
        loop.Quit(0);
    });
    // This second run gives anything still queued 200 ms to surface; a completion dialog found
    // then is counted and destroyed, so the counts below fail without leaving a window open.
    loop.Run();
    EXPECT_EQ(completionsShown.load(), 1);
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(ui->IsIdle());
    EXPECT_FALSE(ui->CompleteDialog().IsWindow());
}

// A request for another dialog that arrives while the completion dialog runs its own loop is
// dropped, not deferred.
TEST_F(UiManager, MessagePostedWhileAModalDialogIsOpenHasNoEffect) {
    // Posted before Run, so the completion dialog opens as soon as the loop starts.
    Post(WM_TOOL_SHOW_COMPLETE, 1, 1);
    WhenShown(ui->CompleteDialog(), [this] {
        // The fail request is posted from another thread while the completion dialog's own loop is
        // running.
        std::thread worker([this] { PostThreadMessage(loop.ThreadId(), WM_TOOL_SHOW_FAIL, 1, 0); });
        worker.join();
        // 50 ms gives that loop time to dispatch the request if it were going to.
        QTest::qWait(50);
        EXPECT_FALSE(ui->FailDialog().IsWindow());
        QTest::mouseClick(ui->CompleteDialog().Button(), Qt::LeftButton);
    });
    EXPECT_EQ(RunLoop(), 0);
    // A second short run would let a deferred fail request show itself after the modal dialog
    // ends.
    QTimer::singleShot(100, [this] { loop.Quit(0); });
    loop.Run();
    EXPECT_FALSE(ui->FailDialog().IsWindow());
    EXPECT_EQ(finishes, 1);
}

TEST_F(UiManager, ClosingARunningProgressRequestsTheCancel) {
    Post(WM_TOOL_SHOW_PROGRESS, 0, 0);
    WhenShown(ui->ProgressDialog(), [this] {
        // Progress is set from a worker; WaitFor lets the loop run until the dialog shows 40.
        std::thread worker([this] { ui->SetProgress(40, 0); });
        worker.join();
        EXPECT_TRUE(WaitFor([this] { return ui->ProgressDialog().Value() == 40; }));
        // The user's close only minimises; the worker's forced close ends it.
        ui->ProgressDialog().Window()->close();
        QTest::qWait(50);
        EXPECT_TRUE(ui->ProgressDialog().IsWindow());
        // CloseAll is the forced close; after it, the recorder must have seen
        // WM_TOOL_CANCEL_UPLOAD pass through the manager.
        ui->CloseAll();
        Post(CMessageLoop::kQuitMessage, 0, 0);
    });
    RunLoop();
    EXPECT_FALSE(ui->ProgressDialog().IsWindow());
    // The cancel request is the last message the recorder saw, so it reached the filters after the
    // manager let it through.
    EXPECT_EQ(recorder.seen.back(), WM_TOOL_CANCEL_UPLOAD);
}

TEST_F(UiManager, FailureDialogCloseButtonFinishes) {
    Post(WM_TOOL_SHOW_FAIL, 1, 1);
    WhenShown(ui->FailDialog(), [this] {
        // The expected text is looked up through GetText, so the check holds for whichever
        // language is selected.
        EXPECT_EQ(ui->FailDialog().MessageStatic()->Text(),
                  QString::fromStdWString(strings.GetText("setting_log_send_confirm_alert_fail")));
        // The title bar's close button finishes the tool like the dialog's own button: the finish
        // callback quits the loop, so RunLoop returns 0.
        QTest::mouseClick(ui->FailDialog().TitleBarWidget()->CloseButton(), Qt::LeftButton);
    });
    ui->SetIdle(false);
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(ui->IsIdle());
}

TEST_F(UiManager, LoadingDialogPlaysItsAnimation) {
    Post(WM_TOOL_SHOW_LOADING, 0, 0);
    Post(CMessageLoop::kQuitMessage, 0, 0);
    RunLoop();
    ASSERT_TRUE(ui->LoadingDialog().IsWindow());
    ASSERT_NE(ui->LoadingDialog().Animation(), nullptr);
    EXPECT_TRUE(ui->LoadingDialog().Animation()->IsPlaying());
    // The animation is placed at a fixed 64 by 64 rectangle in the loading dialog, and IsPlaying
    // shows it was started when the dialog was shown.
    EXPECT_EQ(ui->LoadingDialog().Animation()->geometry(), QRect(163, 118, 64, 64));
}

TEST_F(UiManager, SetProgressWithoutWindowDoesNothing) {
    // With no window, SetProgress neither creates the dialog nor stores the value, so Value stays
    // at its initial -1.
    ui->SetProgress(50, 0);
    // 20 ms lets any queued update reach the loop before the checks.
    QTest::qWait(20);
    EXPECT_FALSE(ui->ProgressDialog().IsWindow());
    EXPECT_EQ(ui->ProgressDialog().Value(), -1);
}

}  // namespace
