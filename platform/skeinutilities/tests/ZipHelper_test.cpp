#include "ZipHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "StringConvert.h"
#include "ZlibWrapper.h"
#include "support/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

class ZipHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        skeintest::WriteFile(Logs() + "/client.log", "line 1\nline 2\n");
        skeintest::WriteFile(Logs() + "/sub/\xED\x95\x9C.log", std::string(200000, 'k'));
        fs::create_directories(Logs() + "/empty");
    }
    std::string Logs() const { return m_dir.Path() + "/logs"; }
    std::string Temp() const { return m_dir.Path() + "/temp"; }

    skeintest::TempDir m_dir;
};

TEST_F(ZipHelperTest, PacksAFolderIntoAZipThatUnzipAccepts) {
    const auto before = std::chrono::system_clock::now();
    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"20240131235959", StringToWString(Temp())));
    ASSERT_TRUE(zip.IsValid());
    EXPECT_EQ(zip.GetFileName(), L"20240131235959.zip");
    const std::string path = Temp() + "/20240131235959.zip";
    EXPECT_EQ(zip.GetZipPath(), StringToWString(path));
    EXPECT_EQ(zip.GetSize(), static_cast<int64_t>(fs::file_size(path)));
    EXPECT_GE(zip.GetCreatedAt(),
              std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_FALSE(fs::exists(path + ".part"));

    std::string listing;
    ASSERT_EQ(skeintest::RunCommand("unzip -t '" + path + "'", &listing), 0) << listing;
    EXPECT_NE(listing.find("client.log"), std::string::npos);
    EXPECT_NE(listing.find("sub/"), std::string::npos);
    EXPECT_NE(listing.find("empty/"), std::string::npos);

    // The map view is the file, byte for byte.
    const char* view = zip.GetMapView();
    ASSERT_NE(view, nullptr);
    const std::string content = skeintest::ReadFile(path);
    EXPECT_EQ(std::memcmp(view, content.data(), content.size()), 0);

    // And it unpacks to the original folder.
    ASSERT_TRUE(ZlibWrapper::UnZip(path, m_dir.Path() + "/out"));
    EXPECT_EQ(skeintest::ReadFile(m_dir.Path() + "/out/sub/\xED\x95\x9C.log"), std::string(200000, 'k'));

    EXPECT_TRUE(zip.Delete());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(zip.IsValid());
    EXPECT_EQ(zip.GetMapView(), nullptr);
}

TEST_F(ZipHelperTest, FailuresLeaveNoFileAndNoValidZip) {
    ZipHelper zip;
    EXPECT_FALSE(zip.Run(StringToWString(m_dir.Path() + "/no-such-folder"), L"a", StringToWString(Temp())));
    EXPECT_FALSE(zip.IsValid());
    EXPECT_EQ(zip.GetSize(), -1);
    EXPECT_EQ(zip.GetMapView(), nullptr);
    EXPECT_FALSE(fs::exists(Temp() + "/a.zip"));

    // The target "folder" is a file: nothing can be written there.
    skeintest::WriteFile(m_dir.Path() + "/blocker", "file");
    EXPECT_FALSE(zip.Run(StringToWString(Logs()), L"b", StringToWString(m_dir.Path() + "/blocker")));
    EXPECT_FALSE(zip.IsValid());

    // A valid zip followed by a failed run is no longer valid.
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"c", StringToWString(Temp())));
    EXPECT_FALSE(zip.Run(StringToWString(m_dir.Path() + "/no-such-folder"), L"c", StringToWString(Temp())));
    EXPECT_FALSE(zip.IsValid());
}

TEST_F(ZipHelperTest, ZipInsideTheSourceFolderDoesNotPackItself) {
    ZipHelper zip;
    ASSERT_TRUE(zip.Run(StringToWString(Logs()), L"self", StringToWString(Logs())));
    std::string listing;
    ASSERT_EQ(skeintest::RunCommand("unzip -l '" + Logs() + "/self.zip'", &listing), 0);
    EXPECT_EQ(listing.find(".part"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 3 files"), std::string::npos) << listing;
}

}  // namespace
