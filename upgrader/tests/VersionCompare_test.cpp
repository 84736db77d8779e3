#include "VersionCompare.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* a;
    const char* b;
    int expected;
};

TEST(VersionCompare, DottedVersionReadsFourNumbersAndCountsTheRestAsZero) {
    for (const Case& c : {
             Case{"1.2.3.4", "1.2.3.4", 0}, Case{"1.2.3.4", "1.2.3.5", -1}, Case{"2.0.0.0", "1.9.9.9", 1},
             Case{"1.2", "1.2.0.0", 0},       // parts not given count as 0
             Case{"1.2.5", "1.2", 1},         // unlike the partwise comparison
             Case{"10.0.0.0", "9.0.0.0", 1},  // numbers, not text
             Case{"1.x.3.4", "1.0.0.0", 0},   // reading stops at the first part that is no number
             Case{"", "0.0.0.0", 0}, Case{"abc", "0.0.0.1", -1}, Case{"-1.0", "0.0", -1},
             Case{"1.2.3.4.5", "1.2.3.4", 0},           // a fifth part is never read
             Case{"99999999999.0", "2147483647.0", 0},  // clamped, never overflowing
         }) {
        EXPECT_EQ(CompareDottedVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(CompareDottedVersion(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(VersionCompare, PartwiseComparesOnlyThePartsBothHave) {
    for (const Case& c : {
             Case{"3.2.0", "3.1.9", 1},  // the version gate refuses this pair
             Case{"3.2", "3.2.1", 0},    // and passes this one
             Case{"1.2", "1.2.5", 0},
             Case{"1.10", "1.9", 1},
             Case{"", "5.0", -1},  // the empty text is one part, read as 0 ...
             Case{"", "0.7", 0},
             Case{"0", "1.0", -1},    // ... and compared with the first part only
             Case{"2a.1", "2.1", 0},  // a part is read as its leading number
             Case{"x.1", "0.1", 0},
             Case{"1..3", "1.0.3", 0},
         }) {
        EXPECT_EQ(ComparePartwise(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(ComparePartwise(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

}  // namespace
