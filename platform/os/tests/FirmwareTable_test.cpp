/*
 * Tests os::FirmwareTable against fixture trees under $KESTREL_TEST_DATA/firmware that mirror
 * sys/firmware/dmi/tables. ReadRawSmbios is expected to return an 8-byte header followed by the
 * whole DMI table. The header holds a zero byte, the major, minor and revision bytes, and the
 * table length in little-endian order. It should return nullopt for bad or absent files and for
 * tables only their owner may read. MachineIdDeviceId is expected to give an upper-case grouped id
 * or nullopt.
 */
#include "os/FirmwareTable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/TempFolder.h"

namespace {

std::string Fixture(const std::string& tree) {
    // Requires KESTREL_TEST_DATA in the environment of the test run.
    return std::string(std::getenv("KESTREL_TEST_DATA")) + "/firmware/" + tree;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A copy of a fixture tree whose two table files have `mode`, whatever the checkout's umask gave.
class PreparedTree {
public:
    // Copies the fixture into a fresh temporary folder. It then sets both table files to exactly
    // `mode`, replacing their permission bits rather than adding to them.
    PreparedTree(const std::string& tree, std::filesystem::perms mode) {
        std::filesystem::copy(Fixture(tree), m_root, std::filesystem::copy_options::recursive);
        for (const char* file : {"smbios_entry_point", "DMI"}) {
            std::filesystem::permissions(m_root / "sys/firmware/dmi/tables" / file, mode,
                                         std::filesystem::perm_options::replace);
        }
    }
    std::string Root() const { return m_root.string(); }

private:
    const testsupport::TempFolder m_folder{"kestrel-firmware"};
    // Declared after m_folder, so the folder exists before this reference binds to its path.
    const std::filesystem::path& m_root = m_folder.Path();
};

constexpr auto kEveryoneReads = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                std::filesystem::perms::others_read;

TEST(FirmwareTable, RawSmbiosHasTheHeaderThenTheWholeTable) {
    const struct {
        const char* tree;
        uint8_t major, minor, revision;
    } cases[] = {{"smbios3", 3, 2, 1}, {"smbios2", 2, 8, 0x28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        const PreparedTree tree(c.tree, kEveryoneReads);
        const auto raw = os::FirmwareTable(tree.Root()).ReadRawSmbios();
        ASSERT_TRUE(raw.has_value());
        const auto table = ReadFile(Fixture(c.tree) + "/sys/firmware/dmi/tables/DMI");
        ASSERT_EQ(raw->size(), 8 + table.size());
        EXPECT_EQ((*raw)[0], 0);
        EXPECT_EQ((*raw)[1], c.major);
        EXPECT_EQ((*raw)[2], c.minor);
        EXPECT_EQ((*raw)[3], c.revision);
        // Rebuilds the length from bytes 4 to 7. Byte 7 is widened to uint32_t before the 24-bit
        // shift, so a high top bit is not shifted inside a signed int.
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

// Stock kernels let only root read the table. The same machine must give the same id to root and to a
// user, so such a table is passed over even by a reader who could open it (these tests run as root).
TEST(FirmwareTable, TableOnlyRootMayReadDoesNotCount) {
    const PreparedTree tree("smbios3", std::filesystem::perms::owner_read);
    EXPECT_EQ(os::FirmwareTable(tree.Root()).ReadRawSmbios(), std::nullopt);
    // The machine id still comes from the owner-only tree, so only the raw table read is refused.
    EXPECT_EQ(os::FirmwareTable(tree.Root()).MachineIdDeviceId(), L"01234567-89AB-CDEF-0123-456789ABCDEF");
}

TEST(FirmwareTable, MachineIdBecomesAnUpperCaseGroupedId) {
    EXPECT_EQ(os::FirmwareTable(Fixture("smbios3")).MachineIdDeviceId(),
              L"01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(os::FirmwareTable(Fixture("bad")).MachineIdDeviceId(), std::nullopt);
    EXPECT_EQ(os::FirmwareTable(Fixture("absent")).MachineIdDeviceId(), std::nullopt);
}

}  // namespace
