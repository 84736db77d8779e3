/*
 * Drives the progress dialog through a fixture that sets the button texts, shows the button and
 * counts cancel and done callbacks. TearDown destroys the window, so each case starts with none.
 * The cases cover label and button text, keep-open and forced-close handling, closing once at a
 * full bar, modal results, timer-driven animation and the reset of a reopened window.
 */
#include "CDlgProgressBar.h"

#include <gtest/gtest.h>

#include <QTest>

#include "CColorStatic.h"
#include "CCustomImageButton.h"
#include "support/UiTestSupport.h"

namespace {

class ProgressDialog : public ::testing::Test {
protected:
    void SetUp() override {
        dialog.SetButtonTexts(QStringLiteral("Cancel"), QStringLiteral("Done"));
        dialog.SetShowButton(true);
        dialog.SetCancelCallback([this] { ++cancels; });
        dialog.SetDoneCallback([this] { ++dones; });
    }
    void TearDown() override { dialog.DestroyWindow(); }

    void Open() {
        ASSERT_TRUE(dialog.Create());
        dialog.ShowWindow();
    }

    CDlgProgressBar dialog;
    int cancels = 0;
    int dones = 0;
};

TEST_F(ProgressDialog, ValueUpdatesLabelButtonAndState) {
    Open();
    // Below 100 the label shows the percent and the button the cancel text; at 100 the button
    // switches to the done text and IsDone turns true.
    dialog.SetValue(42);
    EXPECT_EQ(dialog.Label()->Text(), QStringLiteral("42%"));
    EXPECT_EQ(dialog.Button()->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(dialog.IsDone());
    dialog.SetValue(100);
    EXPECT_EQ(dialog.Label()->Text(), QStringLiteral("100%"));
    EXPECT_EQ(dialog.Button()->text(), QStringLiteral("Done"));
    EXPECT_TRUE(dialog.IsDone());
}

TEST_F(ProgressDialog, KeepOpenCancelOnlyRunsTheCallback) {
    dialog.SetKeepOpen(true);
    Open();
    QTest::mouseClick(dialog.Button(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(dialog.IsWindow());
    // A forced close behaves as the button, so it leaves a keep-open dialog standing too.
    dialog.Close(true);
    // The forced close takes effect later through the event loop, hence the wait before the second
    // cancel is counted.
    EXPECT_TRUE(WaitFor([&] { return cancels == 2; }));
    EXPECT_TRUE(dialog.IsWindow());
}

TEST_F(ProgressDialog, CancelWithoutKeepOpenEndsTheDialog) {
    Open();
    QTest::mouseClick(dialog.Button(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(dones, 0);
    EXPECT_FALSE(dialog.IsWindow());
}

TEST_F(ProgressDialog, FullBarWithCloseAtFullClosesOnceAndRunsDoneOnce) {
    dialog.SetCloseAtFull(true);
    dialog.SetMinimiseInsteadOfClose(true);
    Open();
    // Reaching 100 twice, and a forced close after the window is gone, still run the done callback
    // only once. Minimise-instead-of-close does not keep a full bar open when close-at-full is
    // set.
    dialog.SetValue(100);
    dialog.SetValue(100);
    EXPECT_TRUE(WaitFor([&] { return !dialog.IsWindow(); }));
    dialog.Close(true);
    QTest::qWait(50);
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(cancels, 0);
}

TEST_F(ProgressDialog, ModalResultIsOkWhenDoneElseCancel) {
    dialog.SetCloseAtFull(true);
    WhenShown(dialog, [&] { dialog.SetValue(100); });
    EXPECT_EQ(dialog.DoModal(), CBaseDialog::IDOK);
    // The same object runs modally twice: a full bar ends with IDOK and counts a done, and a
    // forced close ends with IDCANCEL and counts a cancel.
    WhenShown(dialog, [&] { dialog.Close(true); });
    EXPECT_EQ(dialog.DoModal(), CBaseDialog::IDCANCEL);
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(cancels, 1);
}

TEST_F(ProgressDialog, AnimationRisesStepByStepToTheTarget) {
    Open();
    // Right after AnimateTo the value is still 0, because each step arrives from a timer. It then
    // passes values between 0 and 30 and stays at 30.
    dialog.AnimateTo(30, 5);
    EXPECT_EQ(dialog.Value(), 0);
    EXPECT_TRUE(WaitFor([&] { return dialog.Value() > 0; }));
    EXPECT_LT(dialog.Value(), 30);
    EXPECT_TRUE(WaitFor([&] { return dialog.Value() == 30; }));
    QTest::qWait(30);
    EXPECT_EQ(dialog.Value(), 30);
}

TEST_F(ProgressDialog, FallingTargetStopsWhereTheBarIs) {
    Open();
    dialog.SetValue(95);
    // With a nonzero step, a lower target leaves the bar where it is.
    dialog.AnimateTo(93, 10);
    QTest::qWait(100);
    EXPECT_EQ(dialog.Value(), 95);
    // Step 0 sets the value at once, downwards too.
    dialog.AnimateTo(93, 0);
    EXPECT_EQ(dialog.Value(), 93);
}

TEST_F(ProgressDialog, AReopenedWindowStartsEmpty) {
    Open();
    // Destroying and recreating the window clears both the value and the done state.
    dialog.SetValue(100);
    dialog.DestroyWindow();
    Open();
    EXPECT_EQ(dialog.Value(), 0);
    EXPECT_FALSE(dialog.IsDone());
}

}  // namespace
