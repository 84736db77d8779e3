#include "PipeRecords.h"

#include <gtest/gtest.h>

#include <string>

#include "support/UpgraderTestHost.h"

namespace {

TEST(PipeRecords, StatusRecordIsTwoLittleEndianIntegers) {
    const auto record = PipeRecords::EncodeStatus(-1, 0x01020304);
    EXPECT_EQ(record[0], 0xFF);
    EXPECT_EQ(record[3], 0xFF);
    EXPECT_EQ(record[4], 0x04);
    EXPECT_EQ(record[7], 0x01);
    EXPECT_EQ(DecodeStatus(record.data()), (StatusLine{-1, 0x01020304}));
}

TEST(PipeRecords, LogTextIsUtf16CutTo255UnitsAndTerminated) {
    struct Case {
        std::string text;
        std::string arrives;
    };
    const std::string u300(300, 'u');
    // U+1F600 takes two UTF-16 units: one that would straddle the cut is left out whole.
    const std::string straddling = std::string(254, 'a') + "\xF0\x9F\x98\x80";
    for (const Case& c : {
             Case{"Upgrader start running.", "Upgrader start running."},
             Case{u300, u300.substr(0, 255)},
             Case{std::string(255, 'b'), std::string(255, 'b')},
             Case{straddling, std::string(254, 'a')},
             Case{"Ünïcödé 升级 \xF0\x9F\x98\x80", "Ünïcödé 升级 \xF0\x9F\x98\x80"},
             Case{"", ""},
         }) {
        const auto record = PipeRecords::EncodeLog(PipeRecords::kLevelError, c.text);
        const LogLine line = DecodeLog(record.data());
        EXPECT_EQ(line.level, 3);
        EXPECT_EQ(line.text, c.arrives) << c.text.size() << " bytes";
        // The text never runs into the last unit: the terminating NUL always fits.
        EXPECT_EQ(record[514], 0);
        EXPECT_EQ(record[515], 0);
    }
}

}  // namespace
