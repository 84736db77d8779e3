// The download's figures, without a server or Wine: the free space it needs, the overall percentage of the
// section in flight, and the limits a section is held to.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "CUpdateManager.h"
#include "DownloadUpgradeFileHandler.h"
#include "UpgraderSettings.h"

namespace {

TEST(DownloadSpace, MoreThanThreeHundredMebibytesAreNeeded) {
    EXPECT_FALSE(CUpdateManager::IsFreeSpaceEnough(std::nullopt));
    EXPECT_FALSE(CUpdateManager::IsFreeSpaceEnough(314572800));
    EXPECT_TRUE(CUpdateManager::IsFreeSpaceEnough(314572801));
}

TEST(DownloadProgress, OverallPercentOfTheSectionInFlight) {
    EXPECT_EQ(DownloadUpgradeFileHandler::OverallPercent(4, 4, 8, 50), 75);
    EXPECT_EQ(DownloadUpgradeFileHandler::OverallPercent(0, 4, 10, 100), 40);
    EXPECT_EQ(DownloadUpgradeFileHandler::OverallPercent(0, 10, 10, 30), 30);  // one section: its own percent
    EXPECT_EQ(
        DownloadUpgradeFileHandler::OverallPercent(int64_t{3} << 30, int64_t{1} << 30, int64_t{4} << 30, 99),
        99);
}

TEST(SectionLimits, OnlyPositiveValuesAreTaken) {
    UpgraderSettings settings;
    EXPECT_EQ(settings.GetSectionLimits().minBytesPerSecond, 10 * 1024);
    EXPECT_EQ(settings.GetSectionLimits().lowSpeedSeconds, 30);
    for (const UpgraderSettings::SectionLimits bad :
         {UpgraderSettings::SectionLimits{0, 30, 600}, UpgraderSettings::SectionLimits{1024, -1, 600},
          UpgraderSettings::SectionLimits{1024, 30, 0}}) {
        EXPECT_FALSE(settings.SetSectionLimits(bad));
    }
    EXPECT_EQ(settings.GetSectionLimits().deadlineSeconds, 600);
}

}  // namespace
