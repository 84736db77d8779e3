/*
 * Checks SmbiosDeviceId against raw SMBIOS table fixtures read from the folder named by
 * KESTREL_TEST_DATA, or from the working directory when that is unset. FromRawTable gives a UUID
 * string for the well-formed table and an empty string for each other fixture. FindSystemUuid
 * gives no value for an empty or header-only buffer.
 */
#include "SmbiosDeviceId.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

std::vector<uint8_t> ReadFixture(const std::string& name) {
    const char* folder = std::getenv("KESTREL_TEST_DATA");
    std::ifstream in(std::string(folder ? folder : ".") + "/" + name, std::ios::binary);
    // A missing fixture fails here but still returns an empty buffer, so the loop goes on and that
    // case also fails on its value.
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SmbiosDeviceIdTest, ReadsTheSystemUuidOfEachFixture) {
    const struct {
        const char* fixture;
        const wchar_t* expected;
    } cases[] = {
        {"smbios_normal.bin", L"33221100-5544-7766-8899-AABBCCDDEEFF"},
        {"smbios_all_ff.bin", L""},
        {"smbios_all_zero.bin", L""},
        {"smbios_no_type1.bin", L""},
        {"smbios_short_type1.bin", L""},
        {"smbios_truncated.bin", L""},
        {"smbios_overlong_length.bin", L""},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Skein::SmbiosDeviceId::FromRawTable(ReadFixture(testCase.fixture)), testCase.expected)
            << testCase.fixture;
    }
}

TEST(SmbiosDeviceIdTest, EmptyOrHeaderOnlyBuffersGiveNoUuid) {
    EXPECT_FALSE(Skein::SmbiosDeviceId::FindSystemUuid({}).has_value());
    EXPECT_FALSE(Skein::SmbiosDeviceId::FindSystemUuid({0, 3, 4, 0, 0xFF, 0xFF, 0, 0}).has_value());
}

}  // namespace
