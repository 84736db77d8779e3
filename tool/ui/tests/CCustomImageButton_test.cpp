/*
 * Renders the image button in each preset and state and reads pixels from the grab: the fill just
 * inside the one-pixel border, and the border at two opposite corners. Also checks the per-state
 * text colours and weights that the presets set, and that a state's left picture is scaled to
 * cover a smaller button.
 */
#include "CCustomImageButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>

namespace {

struct LookCase {
    const char* name;
    CCustomImageButton::Preset preset;
    CCustomImageButton::State state;
    QRgb fill;
    QRgb border;
};

class ImageButtonLook : public ::testing::TestWithParam<LookCase> {};

// Hover comes from a synthesised enter event, Pressed from setDown, and Disabled from
// setEnabled(false). Normal needs no action, and the caller asserts that CurrentState matches.
void EnterState(CCustomImageButton& button, CCustomImageButton::State state) {
    switch (state) {
        case CCustomImageButton::State::Hover: {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(&button, &enter);
            break;
        }
        case CCustomImageButton::State::Pressed:
            button.setDown(true);
            break;
        case CCustomImageButton::State::Disabled:
            button.setEnabled(false);
            break;
        case CCustomImageButton::State::Normal:
            break;
    }
}

// The colours a user sees: the fill inside the border (the second fill replaces it on hover only),
// and the one-pixel border around it.
TEST_P(ImageButtonLook, PaintsFillAndBorderOfItsState) {
    const LookCase& c = GetParam();
    CCustomImageButton button(1, nullptr);
    button.ApplyStyle(c.preset);
    button.setText(QStringLiteral("Send"));
    button.resize(175, 40);
    EnterState(button, c.state);
    ASSERT_EQ(button.CurrentState(), c.state);

    const QImage image = button.grab().toImage();
    // On a 175 x 40 button, (3, 3) lies inside the border, while (0, 0) and (174, 39) are opposite
    // corners on it.
    EXPECT_EQ(image.pixel(3, 3) & 0xFFFFFF, c.fill);
    EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, c.border);
    EXPECT_EQ(image.pixel(174, 39) & 0xFFFFFF, c.border);
}

using State = CCustomImageButton::State;
using Preset = CCustomImageButton::Preset;
// For Primary, only Hover changes the fill; Pressed and Disabled keep the normal fill, and every
// state keeps the same border.
INSTANTIATE_TEST_SUITE_P(
    Presets, ImageButtonLook,
    ::testing::Values(LookCase{"PrimaryNormal", Preset::Primary, State::Normal, 0x157EFB, 0x156FDB},
                      LookCase{"PrimaryHover", Preset::Primary, State::Hover, 0x1372E2, 0x156FDB},
                      LookCase{"PrimaryPressed", Preset::Primary, State::Pressed, 0x157EFB, 0x156FDB},
                      LookCase{"PrimaryDisabled", Preset::Primary, State::Disabled, 0x157EFB, 0x156FDB},
                      LookCase{"SecondaryNormal", Preset::Secondary, State::Normal, 0xFCFCFC, 0xECECEC},
                      LookCase{"SecondaryHover", Preset::Secondary, State::Hover, 0xFFFFFF, 0xECECEC}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageButton, PresetsSetTextColoursAndKeepTheDisabledGrey) {
    CCustomImageButton primary(6, nullptr);
    primary.SetPrimaryStyle();
    CCustomImageButton secondary(7, nullptr);
    secondary.SetSecondaryStyle();
    for (State state : {State::Normal, State::Hover, State::Pressed}) {
        EXPECT_EQ(primary.Look(state).textColor.rgb() & 0xFFFFFF, 0xFFFFFFu);
        EXPECT_EQ(secondary.Look(state).textColor.rgb() & 0xFFFFFF, 0x666666u);
        // The Primary font weight is 600 in Normal, Hover and Pressed alike.
        EXPECT_EQ(primary.Look(state).font.weight(), 600);
    }
    // Disabled Primary text is grey rather than the white of the other states.
    EXPECT_EQ(primary.Look(State::Disabled).textColor.rgb() & 0xFFFFFF, 0xC3C3C3u);
}

// The title-bar buttons: a 34 x 34 picture as the state's left piece is stretched into the button.
TEST(ImageButton, LeftPieceIsDrawnAtMostAtButtonSize) {
    QImage piece(34, 34, QImage::Format_RGB32);
    piece.fill(QColor::fromRgb(0x00FF00));
    CCustomImageButton button(1004, nullptr);
    button.Look(State::Normal).left = QPixmap::fromImage(piece);
    // Green in both the top-left and the bottom-right pixel shows the 34 x 34 piece is scaled down
    // to cover the whole 20 x 20 button.
    button.resize(20, 20);
    const QImage image = button.grab().toImage();
    EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(image.pixel(19, 19) & 0xFFFFFF, 0x00FF00u);
}

}  // namespace
