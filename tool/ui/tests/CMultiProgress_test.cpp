/*
 * Checks CMultiProgress's arithmetic and painting. The two values add up to a fraction of 100 that
 * is clamped to 0..1, and FilledWidths splits a given width between the first and second fill in
 * proportion.
 */
#include "CMultiProgress.h"

#include <gtest/gtest.h>

#include <QImage>

#include "UiResources.h"

namespace {

TEST(MultiProgress, FractionAndFilledWidths) {
    struct Case {
        int first;
        int second;
        double fraction;
        int firstWidth;
        int secondWidth;
    };
    // Each row traces the arithmetic: 30 and 20 give (30+20)/100 = 0.5 and widths 200*30/100 = 60
    // and 200*20/100 = 40; 150 clamps to 1.0 and -10 clamps to 0.
    const Case cases[] = {
        {0, 0, 0.0, 0, 0},     {50, 0, 0.5, 100, 0}, {30, 20, 0.5, 60, 40}, {100, 0, 1.0, 200, 0},
        {150, 0, 1.0, 200, 0}, {-10, 0, 0.0, 0, 0},  {1, 0, 0.01, 2, 0},    {99, 0, 0.99, 198, 0},
    };
    for (const Case& c : cases) {
        CMultiProgress bar(QPixmap(), QPixmap(), QPixmap(), nullptr);
        bar.SetFirst(c.first);
        bar.SetSecond(c.second);
        EXPECT_DOUBLE_EQ(bar.Fraction(), c.fraction) << c.first << "+" << c.second;
        EXPECT_EQ(bar.FilledWidths(200), std::make_pair(c.firstWidth, c.secondWidth))
            << c.first << "+" << c.second;
    }
}

TEST(MultiProgress, PaintsTrackAndFillFromTheImages) {
    CMultiProgress bar(UiResources::LoadPng(UiResources::kBarTrack),
                       UiResources::LoadPng(UiResources::kBarFirst),
                       UiResources::LoadPng(UiResources::kBarSecond), nullptr);
    bar.resize(200, 10);
    bar.SetFirst(50);
    const QImage image = bar.grab().toImage();
    // At 50 the fill ends at x 100 of 200, so x 50 samples the first-fill image and x 150 samples
    // the track; only the RGB bits are compared.
    EXPECT_EQ(image.pixel(50, 5) & 0xFFFFFF, 0x157EFBu);
    EXPECT_EQ(image.pixel(150, 5) & 0xFFFFFF, 0xE6E9EEu);
}

}  // namespace
