/*
 * Checks the coloured label by measuring its line layout and by grabbing its pixels. Wrapping must
 * break at words and end in an ellipsis only when the text overflows the height. Face names are
 * cut to 31 characters, and alignment places short text in the left, middle or right third over
 * the painted background.
 */
#include "CColorStatic.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>

namespace {

const QString kLong = QStringLiteral(
    "To help us solve your problem, KESTREL would like to send its log files to our support team. "
    "The logs contain technical information only. Send the logs now?");

TEST(ColorStatic, WrapsAtWordsAndEndsInAnEllipsisWhenTheTextDoesNotFit) {
    CColorStatic label(CColorStatic::Align::Center, nullptr);
    label.SetFontHeight(15);
    label.SetText(kLong);
    const int lineSpacing = QFontMetrics(label.CurrentFont()).lineSpacing();

    // A height of exactly two line spacings holds two lines; only the last one carries the U+2026
    // ellipsis.
    label.resize(300, 2 * lineSpacing);
    QStringList lines = label.VisibleLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
    EXPECT_FALSE(lines.first().endsWith(QChar(0x2026)));

    // A box large enough for the whole text shows no ellipsis. The joined lines must equal the
    // original after simplifying whitespace, so wrapping may drop only spaces.
    label.resize(380, 150);
    lines = label.VisibleLines();
    EXPECT_GT(lines.size(), 1);
    EXPECT_FALSE(lines.last().endsWith(QChar(0x2026)));
    EXPECT_EQ(lines.join(QLatin1Char(' ')).simplified(), kLong.simplified());
}

TEST(ColorStatic, FaceNameIsCutTo31Characters) {
    CColorStatic label(CColorStatic::Align::Left, nullptr);
    // A 40-character face name comes back with 31 characters.
    label.SetFontFace(QString(40, QLatin1Char('F')));
    EXPECT_EQ(label.FontFace().size(), 31);
}

// Alignment decides where the (short) text sits; the background colour fills the rest.
TEST(ColorStatic, PaintsBackgroundAndAlignsText) {
    struct Case {
        CColorStatic::Align align;
        int inkFrom;  // the text's ink lies in [inkFrom, inkTo) of the width
        int inkTo;
    };
    // The 300-pixel width is split into thirds. "OK" is short enough for its ink to stay inside
    // the third matching each alignment.
    for (const Case& c :
         {Case{CColorStatic::Align::Left, 0, 100}, Case{CColorStatic::Align::Center, 100, 200},
          Case{CColorStatic::Align::Right, 200, 300}}) {
        CColorStatic label(c.align, nullptr);
        label.SetBackgroundColor(QColor::fromRgb(0x102030));
        label.SetTextColor(Qt::white);
        label.SetFontHeight(15);
        label.SetText(QStringLiteral("OK"));
        label.resize(300, 30);
        const QImage image = label.grab().toImage();
        int firstInk = -1;
        int lastInk = -1;
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                // Alpha is masked off; any pixel whose RGB differs from the background counts as
                // ink, and only its column is tracked.
                if ((image.pixel(x, y) & 0xFFFFFF) != 0x102030u) {
                    if (firstInk < 0) firstInk = x;
                    lastInk = x;
                }
            }
        }
        ASSERT_GE(firstInk, 0);
        EXPECT_GE(firstInk, c.inkFrom);
        EXPECT_LT(lastInk, c.inkTo);
    }
}

}  // namespace
