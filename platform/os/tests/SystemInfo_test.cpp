/*
 * Tests the system-info readers against files made in a temp folder. CpuName reads a cpuinfo-style
 * file, and ReadDeviceIdentity reads the sys_vendor and product_name files in a folder. A last
 * check only requires processor count and physical memory on the running machine to be plausible.
 */
#include "os/SystemInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// m_dir refers to m_folder's path, so m_folder must be declared first, making it initialised
// before the reference is bound.
class SystemInfoFiles : public testing::Test {
protected:
    void Write(const std::string& name, const std::string& text) { std::ofstream(m_dir / name) << text; }

    const testsupport::TempFolder m_folder{"sysinfo"};
    const fs::path& m_dir = m_folder.Path();
};

TEST_F(SystemInfoFiles, CpuNameIsTheFirstModelName) {
    Write("cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz  \n\n"
          "processor\t: 1\nmodel name\t: Other\n");
    // Only the first "model name" line counts, and its trailing spaces are trimmed.
    EXPECT_EQ(os::CpuName(m_dir / "cpuinfo"), "Intel(R) Xeon(R) CPU @ 2.20GHz");
    Write("arm", "processor\t: 0\nBogoMIPS\t: 50.00\n");
    // A file with no model name line gives an empty string, the same as a missing file.
    EXPECT_EQ(os::CpuName(m_dir / "arm"), "");
    EXPECT_EQ(os::CpuName(m_dir / "missing"), "");
}

TEST_F(SystemInfoFiles, DeviceIdentityIsTrimmedAndAbsentWhenNotExposed) {
    Write("sys_vendor", "LENOVO\n");
    Write("product_name", "  20XW004GUS \n");
    // Leading and trailing whitespace, including the newline, is trimmed from each value.
    const auto identity = os::ReadDeviceIdentity(m_dir);
    EXPECT_EQ(identity.vendor, "LENOVO");
    EXPECT_EQ(identity.product, "20XW004GUS");

    const auto none = os::ReadDeviceIdentity(m_dir / "missing");
    EXPECT_FALSE(none.vendor.has_value());
    EXPECT_FALSE(none.product.has_value());
}

TEST(SystemInfo, CountsOfThisMachineArePlausible) {
    EXPECT_GE(os::ProcessorCount(), 1);
    // 64ull << 20 is 64 MiB, a floor any real machine exceeds.
    EXPECT_GT(os::PhysicalMemory(), 64ull << 20);
}

}  // namespace
