#include "CommandLine.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::vector<std::wstring> args;
    CommandLine::Map expected;
};

TEST(CommandLineTest, OptionsBecomeKeyValuePairs) {
    const Case cases[] = {
        {{L"/Config=/home/u/.config/kestrel/Skein"}, {{L"Config", L"/home/u/.config/kestrel/Skein"}}},
        // trimmed only at the ends: a space after '=' stays in the value, spaces around '=' in the key
        {{L"/Config= /data "}, {{L"Config", L" /data"}}},
        {{L"/A =b"}, {{L"A ", L"b"}}},
        {{L"/Upgrade", L"/InstallDir=/tmp/x", L"/LocalCS=u.json"},
         {{L"Upgrade", L""}, {L"InstallDir", L"/tmp/x"}, {L"LocalCS", L"u.json"}}},
        {{L"/K=a=b"}, {{L"K", L"a=b"}}},
        {{L"/K=1", L"/K=2"}, {{L"K", L"2"}}},
        {{L"/", L"   ", L""}, {}},
        {{L"Config=/x"}, {{L"Config", L"/x"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommandLine::Parse(c.args), c.expected) << testing::PrintToString(c.args);
    }
}

}  // namespace
