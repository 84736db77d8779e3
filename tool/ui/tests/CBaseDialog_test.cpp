/*
 * Exercises dialog behaviour through the concrete one-button, two-button and loading dialogs:
 * element placement, the result each button or close ends a modal loop with, click rules,
 * minimise-instead-of-close, close callbacks, the title bar, a missing animation and auto-close.
 * Because DoModal blocks until the dialog ends, modal cases schedule their user actions with
 * WhenShown before calling it. Modeless cases use Create and ShowWindow directly and destroy the
 * window themselves.
 */
#include "CBaseDialog.h"

#include <gtest/gtest.h>

#include <QTest>

#include "CColorStatic.h"
#include "CCustomImageButton.h"
#include "CDlgLoading.h"
#include "CDlgOneBtn.h"
#include "CDlgTwoBtn.h"
#include "CGifEx.h"
#include "support/UiTestSupport.h"

namespace {

TEST(ElementLayout, PlacesCentredOrAtAFractionThenMovesByTheOffset) {
    struct Case {
        ElementLayout layout;
        QSize client;
        QPoint expected;
    };
    // Without a fraction the element is centred, then offset. For case one, ((320-25)/2,
    // (210-25)/2) truncates to (147, 92), and the -50 offset gives (147, 42). With a fraction, the
    // free space is scaled by it: in case four, (420-175)*0.25 = 61.25, minus 35 gives 26, and
    // (300-40)*0.5 + 100 gives 230.
    const Case cases[] = {
        {{{25, 25}, {0, -50}, {}}, {320, 210}, {147, 42}},
        {{{300, 50}, {0, 15}, {}}, {320, 210}, {10, 95}},
        // Wider than the client: the free space is taken as a distance.
        {{{400, 50}, {0, 0}, {}}, {320, 210}, {40, 80}},
        {{{175, 40}, {-35, 100}, QPointF(0.25, 0.5)}, {420, 300}, {26, 230}},
        {{{175, 40}, {35, 100}, QPointF(0.75, 0.5)}, {420, 300}, {218, 230}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.layout.Place(c.client), c.expected);
}

struct ResultCase {
    const char* name;
    std::function<void(CDlgOneBtn&, CDlgTwoBtn&)> act;
    bool twoButtons;
    int expected;
};

class DialogResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(DialogResults, ButtonsAndClosesEndTheModalLoopWithTheirResult) {
    const ResultCase& c = GetParam();
    CDlgOneBtn one;
    CDlgTwoBtn two;
    int callbacks = 0;
    one.SetClickCallback([&] { ++callbacks; });
    two.SetLeftCallback([&] { ++callbacks; });
    two.SetRightCallback([&] { ++callbacks; });
    // Both dialogs are built so each `act` has its arguments, but only the one picked here is
    // shown. The cast gives the conditional one common type.
    CBaseDialog& dialog = c.twoButtons ? static_cast<CBaseDialog&>(two) : one;
    WhenShown(dialog, [&] { c.act(one, two); });
    EXPECT_EQ(dialog.DoModal(), c.expected);
    EXPECT_FALSE(dialog.IsWindow());
    // Closes, Escape and forced closes yield IDCANCEL and must not run any button callback; every
    // button result runs exactly one.
    const bool byButton = c.expected != CBaseDialog::IDCANCEL;
    EXPECT_EQ(callbacks, byButton ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, DialogResults,
    ::testing::Values(
        ResultCase{"OneButton",
                   [](CDlgOneBtn& d, CDlgTwoBtn&) { QTest::mouseClick(d.Button(), Qt::LeftButton); }, false,
                   CBaseDialog::IDOK},
        ResultCase{"OneClosed", [](CDlgOneBtn& d, CDlgTwoBtn&) { d.Window()->close(); }, false,
                   CBaseDialog::IDCANCEL},
        ResultCase{"TwoLeft",
                   [](CDlgOneBtn&, CDlgTwoBtn& d) { QTest::mouseClick(d.LeftButton(), Qt::LeftButton); },
                   true, CBaseDialog::IDYES},
        ResultCase{"TwoRight",
                   [](CDlgOneBtn&, CDlgTwoBtn& d) { QTest::mouseClick(d.RightButton(), Qt::LeftButton); },
                   true, CBaseDialog::IDNO},
        ResultCase{"TwoForced", [](CDlgOneBtn&, CDlgTwoBtn& d) { d.Close(true); }, true,
                   CBaseDialog::IDCANCEL},
        ResultCase{"TwoEscape",
                   [](CDlgOneBtn&, CDlgTwoBtn& d) { QTest::keyClick(d.Window(), Qt::Key_Escape); }, true,
                   CBaseDialog::IDCANCEL}),
    [](const auto& info) { return std::string(info.param.name); });

// Pressed and released elsewhere: no click.
TEST(BaseDialog, ReleaseOutsideTheButtonIsNoClick) {
    CDlgOneBtn dialog;
    int clicks = 0;
    dialog.SetClickCallback([&] { ++clicks; });
    ASSERT_TRUE(dialog.Create());
    dialog.ShowWindow();
    // The press lands inside the button at (5, 5) and the release lands outside its bounds at
    // (-20, -20), so the dialog stays open and no callback runs.
    QTest::mousePress(dialog.Button(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(dialog.Button(), Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(dialog.IsWindow());
    dialog.DestroyWindow();
}

TEST(BaseDialog, MinimisesInsteadOfClosingUnlessForced) {
    CDlgTwoBtn dialog;
    dialog.SetBorderless(true);
    dialog.TitleBar().visible = true;
    dialog.SetMinimiseInsteadOfClose(true);
    // Starts at -1 so a DoModal that never returned a real result would fail the check.
    int result = -1;
    WhenShown(dialog, [&] {
        dialog.Window()->close();  // what the window manager sends for Alt+F4
        // With minimise-instead-of-close set, a window close request and Close(false) both leave
        // the dialog open; only Close(true) ends the modal loop, with IDCANCEL.
        WaitFor([&] { return dialog.Window()->isMinimized(); });
        EXPECT_TRUE(dialog.Window()->isMinimized());
        dialog.Close(false);
        QTest::qWait(50);
        EXPECT_TRUE(dialog.IsWindow());
        dialog.Close(true);
    });
    result = dialog.DoModal();
    EXPECT_EQ(result, CBaseDialog::IDCANCEL);
}

TEST(BaseDialog, CloseCallbackRunsOnCloseButNotOnButton) {
    CDlgOneBtn dialog;
    dialog.SetBorderless(true);
    dialog.TitleBar().visible = true;
    int closes = 0;
    dialog.SetCloseCallback([&] { ++closes; });
    // The title bar close button ends the loop with IDCANCEL and runs the close callback once. The
    // second DoModal on the same object shows that a dialog can run modally again after it has
    // ended.
    WhenShown(dialog, [&] { QTest::mouseClick(dialog.TitleBarWidget()->CloseButton(), Qt::LeftButton); });
    EXPECT_EQ(dialog.DoModal(), CBaseDialog::IDCANCEL);
    EXPECT_EQ(closes, 1);

    WhenShown(dialog, [&] { QTest::mouseClick(dialog.Button(), Qt::LeftButton); });
    EXPECT_EQ(dialog.DoModal(), CBaseDialog::IDOK);
    EXPECT_EQ(closes, 1);
}

TEST(BaseDialog, TitleBarMinimiseButtonMinimises) {
    CDlgOneBtn dialog;
    dialog.SetBorderless(true);
    dialog.TitleBar().visible = true;
    dialog.TitleBar().showMinimise = true;
    ASSERT_TRUE(dialog.Create());
    dialog.ShowWindow();
    QTest::mouseClick(dialog.TitleBarWidget()->MinimiseButton(), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return dialog.Window()->isMinimized(); }));
    dialog.DestroyWindow();
}

// A missing animation resource leaves the loading dialog empty but working.
TEST(BaseDialog, LoadingDialogWithoutAnimationResource) {
    CDlgLoading dialog;
    ASSERT_TRUE(dialog.Create());
    ASSERT_NE(dialog.Animation(), nullptr);
    EXPECT_FALSE(dialog.Animation()->IsPlaying());
    // An unknown id loads nothing and returns false, yet the dialog still closes normally.
    EXPECT_FALSE(dialog.Animation()->Load(999));
    dialog.Close(true);
    EXPECT_TRUE(WaitFor([&] { return !dialog.IsWindow(); }));
}

TEST(BaseDialog, ClosingWithoutWindowDoesNothingAndModelessIsCreatedOnce) {
    CDlgOneBtn dialog;
    // Closing before any window exists must be harmless. A second Create while the window exists
    // returns false, leaving exactly one shown window.
    dialog.Close(true);
    QTest::qWait(20);
    ASSERT_TRUE(dialog.Create());
    EXPECT_FALSE(dialog.Create());
    dialog.ShowWindow();
    EXPECT_EQ(ShownDialogWindows(), 1);
    dialog.Close(true);
    EXPECT_TRUE(WaitFor([&] { return !dialog.IsWindow(); }));
}

TEST(BaseDialog, AutoCloseTimerForcesTheClose) {
    CDlgTwoBtn dialog;
    dialog.SetMinimiseInsteadOfClose(true);
    // The auto-close timer forces the close past minimise-instead-of-close, so DoModal returns
    // IDCANCEL with no user action.
    dialog.SetAutoCloseTime(30);
    EXPECT_EQ(dialog.DoModal(), CBaseDialog::IDCANCEL);
}

TEST(BaseDialog, DraggingTheMessageMovesTheWindow) {
    CDlgOneBtn dialog;
    dialog.SetMessage(QStringLiteral("Drag me"));
    ASSERT_TRUE(dialog.Create());
    dialog.ShowWindow();
    QWidget* window = dialog.Window();
    const QPoint before = window->pos();
    QWidget* message = dialog.MessageStatic();
    // The press at (10, 10) and the release at (60, 40) are a (50, 30) drag, which the window
    // position must follow exactly.
    QTest::mousePress(message, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseMove(message, QPoint(60, 40));
    QTest::mouseRelease(message, Qt::LeftButton, {}, QPoint(60, 40));
    EXPECT_EQ(window->pos() - before, QPoint(50, 30));
    dialog.DestroyWindow();
}

}  // namespace
