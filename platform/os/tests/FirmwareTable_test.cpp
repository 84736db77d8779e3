#include "os/FirmwareTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string Fixture(const std::string& tree) {
    return std::string(std::getenv("KESTREL_TEST_DATA")) + "/firmware/" + tree;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FirmwareTable, RawSmbiosHasTheHeaderThenTheWholeTable) {
    const struct {
        const char* tree;
        uint8_t major, minor, revision;
    } cases[] = {{"smbios3", 3, 2, 1}, {"smbios2", 2, 8, 0x28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        const auto raw = os::FirmwareTable(Fixture(c.tree)).ReadRawSmbios();
        ASSERT_TRUE(raw.has_value());
        const auto table = ReadFile(Fixture(c.tree) + "/sys/firmware/dmi/tables/DMI");
        ASSERT_EQ(raw->size(), 8 + table.size());
        EXPECT_EQ((*raw)[0], 0);
        EXPECT_EQ((*raw)[1], c.major);
        EXPECT_EQ((*raw)[2], c.minor);
        EXPECT_EQ((*raw)[3], c.revision);
        const uint32_t length =
            (*raw)[4] | ((*raw)[5] << 8) | ((*raw)[6] << 16) | ((uint32_t{(*raw)[7]}) << 24);
        EXPECT_EQ(length, table.size());
        EXPECT_TRUE(std::equal(table.begin(), table.end(), raw->begin() + 8));
    }
}

TEST(FirmwareTable, NoTableWithoutFirmwareFiles) {
    EXPECT_EQ(os::FirmwareTable(Fixture("bad")).ReadRawSmbios(), std::nullopt);
    EXPECT_EQ(os::FirmwareTable(Fixture("absent")).ReadRawSmbios(), std::nullopt);
}

TEST(FirmwareTable, MachineIdBecomesAnUpperCaseGroupedId) {
    EXPECT_EQ(os::FirmwareTable(Fixture("smbios3")).MachineIdDeviceId(),
              L"01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(os::FirmwareTable(Fixture("bad")).MachineIdDeviceId(), std::nullopt);
    EXPECT_EQ(os::FirmwareTable(Fixture("absent")).MachineIdDeviceId(), std::nullopt);
}

}  // namespace
