/*
 * Checks os::VersionReader::Read on three kinds of input: the running test binary, whose file and
 * product versions must be equal and match the product version macro; a PE fixture with known
 * fixed-file-info numbers; and files with no readable stamp, each of which must give std::nullopt.
 */
#include "os/VersionReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

// Fixtures live in the pe folder under the directory named by the test-data environment variable.
std::string Fixture(const std::string& name) {
    return std::string(std::getenv("KESTREL_TEST_DATA")) + "/pe/" + name;
}

TEST(VersionReader, ReadsTheVersionNoteOfOurOwnBinaries) {
    const auto versions = os::VersionReader::Read(std::filesystem::read_symlink("/proc/self/exe"));
    ASSERT_TRUE(versions.has_value());
    EXPECT_EQ(os::VersionReader::ToString(versions->file), KESTREL_PRODUCT_VERSION);
    EXPECT_EQ(versions->product, versions->file);
}

TEST(VersionReader, ReadsFixedFileInfoOfAWindowsProgram) {
    const auto versions = os::VersionReader::Read(Fixture("versioned.exe"));
    ASSERT_TRUE(versions.has_value());
    EXPECT_EQ(versions->file, (std::array<uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(versions->product, (std::array<uint32_t, 4>{5, 6, 7, 8}));
}

TEST(VersionReader, FilesWithoutAStampGiveNothing) {
    TempFolder folder;
    std::ofstream(folder / "text") << "plain text";
    // A Windows program cut in the middle of its headers.
    std::ifstream in(Fixture("versioned.exe"), std::ios::binary);
    const std::string pe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the first 300 bytes are kept, so the reader meets a file that starts like a PE but ends
    // inside its headers.
    std::ofstream(folder / "cut.exe", std::ios::binary) << pe.substr(0, 300);
    for (const std::string& path :
         {Fixture("unversioned.exe"), (folder / "text").string(), (folder / "cut.exe").string(),
          (folder / "absent").string(), std::string("/bin/true")}) {
        // Streaming the path into the failure message names the input that broke the expectation.
        EXPECT_EQ(os::VersionReader::Read(path), std::nullopt) << path;
    }
}

}  // namespace
