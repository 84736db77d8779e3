#include "VersionCompare.h"

#include <gtest/gtest.h>

TEST(VersionCompare, Placeholder) { EXPECT_EQ(0, CompareDottedVersion("1", "1")); }
