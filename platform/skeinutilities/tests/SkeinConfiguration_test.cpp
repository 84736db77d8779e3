/*
 * Tests the process-wide SkeinConfiguration store: values set through setters, written by
 * WriteConfiguration to SkeinConfiguration.json in a directory, and loaded back by
 * ReadConfiguration. The fixture resets the store before every test by reading an empty JSON
 * object and clearing the local directory. The tests cover the round trip and the file's 0600
 * mode, and whole-file replacement with no temporary left behind. They also cover keeping members
 * the store does not know and checking request deadlines field by field. The remaining tests cover
 * failed reads that change nothing, refusal of folders others can write to, and pipe names.
 */
#include "SkeinConfiguration.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "StringConvert.h"
#include "support/TlsTestServer.h"
#include "testing/TempFolder.h"
#include "testing/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

// The store is process-wide; every test starts from a read of an empty file.
class SkeinConfigurationTest : public ::testing::Test {
protected:
    // The store outlives each test, so reading "{}" here drops values earlier tests set.
    // MembersOfOthersSurviveARewrite relies on this: no stale member from an earlier test may be
    // written back.
    void SetUp() override {
        skeintest::WriteFile((m_dir / "SkeinConfiguration.json").string(), "{}");
        ASSERT_TRUE(SkeinConfiguration::ReadConfiguration(m_dir.WPath()));
        // An empty local directory selects the default, as EmptyDirectoryMeansTheLocalDirectory
        // shows.
        SkeinConfiguration::SetLocalDirectory(L"");
    }
    std::string File() const { return (m_dir / "SkeinConfiguration.json").string(); }

    testsupport::TempFolder m_dir;
};

TEST_F(SkeinConfigurationTest, WhatOneSideWritesTheOtherReadsBack) {
    // The nested directory does not exist yet, so the write must create it.
    const std::wstring dir = m_dir.WPath() + L"/nested/config";
    SkeinConfiguration::SetBrandName(L"Kestrel");
    // The non-ASCII character makes the round trip cover the conversion of wide text to the file
    // and back.
    SkeinConfiguration::SetHostAppPath(L"/opt/k\u00E9strel/KESTREL");
    SkeinConfiguration::SetServiceName(L"Ferrow");
    SkeinConfiguration::SetServerType(L"staging");
    SkeinConfiguration::SetAppLang(L"ko");
    SkeinConfiguration::SetServerBaseUrl("http://127.0.0.1:9");
    ASSERT_TRUE(SkeinConfiguration::WriteConfiguration(dir));

    // A second process starts with nothing set and reads the same directory.
    SkeinConfiguration::SetBrandName(L"");
    SkeinConfiguration::SetHostAppPath(L"");
    SkeinConfiguration::SetServerBaseUrl("");
    ASSERT_TRUE(SkeinConfiguration::ReadConfiguration(dir));
    EXPECT_EQ(SkeinConfiguration::GetBrandName(), L"Kestrel");
    EXPECT_EQ(SkeinConfiguration::GetHostAppPath(), L"/opt/k\u00E9strel/KESTREL");
    EXPECT_EQ(SkeinConfiguration::GetServiceName(), L"Ferrow");
    EXPECT_EQ(SkeinConfiguration::GetServerType(), L"staging");
    EXPECT_EQ(SkeinConfiguration::GetAppLang(), L"ko");
    EXPECT_EQ(SkeinConfiguration::GetServerBaseUrl(), "http://127.0.0.1:9");
    EXPECT_EQ(SkeinConfiguration::GetHostAppName(), L"KESTREL");
}

TEST_F(SkeinConfigurationTest, FileIsPrivateAndReplacedWhole) {
    SkeinConfiguration::SetHostAppPath(L"/opt/KESTREL");
    ASSERT_TRUE(SkeinConfiguration::WriteConfiguration(m_dir.WPath()));
    const fs::perms perms = fs::status(File()).permissions();
    // Masked to the permission bits, the mode must be exactly owner read and write, 0600.
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(File() + ".tmp"));

    // An existing world-readable file is replaced by a private one.
    fs::permissions(File(), fs::perms::all);
    ASSERT_TRUE(SkeinConfiguration::WriteConfiguration(m_dir.WPath()));
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SkeinConfigurationTest, MembersOfOthersSurviveARewrite) {
    // "hostStandIn" is a member the store has no setter for; a rewrite must carry it through
    // unchanged.
    skeintest::WriteFile(File(), R"({"brand": "Velmo", "hostStandIn": {"port": 8080}})");
    ASSERT_TRUE(SkeinConfiguration::ReadConfiguration(m_dir.WPath()));
    SkeinConfiguration::SetBrandName(L"Nimbal");
    // Reading an unset value, here the CA file, must not make it appear in what is written.
    EXPECT_EQ(SkeinConfiguration::GetCaFile(), "");
    ASSERT_TRUE(SkeinConfiguration::WriteConfiguration(m_dir.WPath()));

    Json::Value written;
    std::istringstream stream(skeintest::ReadFile(File()));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &written, nullptr));
    EXPECT_EQ(written["brand"].asString(), "Nimbal");
    EXPECT_EQ(written["hostStandIn"]["port"].asInt(), 8080);
    // getMemberNames returns keys in sorted order, and only the two members present may be listed.
    EXPECT_EQ(written.getMemberNames(), (std::vector<std::string>{"brand", "hostStandIn"}));  // nothing unset
}

// Each configured deadline is taken only when it is a whole number in range; otherwise its default holds.
TEST_F(SkeinConfigurationTest, RequestDeadlinesAreCheckedMemberByMember) {
    // A default-constructed RequestDeadlines holds 30000, 60000 and 60000 ms and a floor of 65536
    // bytes per second, the values the first case expects.
    const RequestDeadlines defaults;
    const struct {
        const char* members;
        int64_t reportMs, manifestMs, transferMs, floor;
    } cases[] = {
        {"", 30000, 60000, 60000, 65536},
        {R"("requestDeadlines": {"reportMs": 500, "manifestMs": 700, "transferMs": 900,
            "transferFloorBytesPerSecond": 1024})",
         500, 700, 900, 1024},
        {R"("requestDeadlines": {"reportMs": 0, "manifestMs": -5, "transferMs": "900",
            "transferFloorBytesPerSecond": 1.5})",
         30000, 60000, 60000, 65536},
        {R"("requestDeadlines": {"reportMs": 86400001, "transferFloorBytesPerSecond": 1073741825})", 30000,
         60000, 60000, 65536},
        {R"("requestDeadlines": 5)", 30000, 60000, 60000, 65536},
    };
    EXPECT_EQ(defaults.report.count(), 30000);
    // In the third case, 0 and -5 are out of range, "900" is a string and 1.5 is not whole, so
    // every field keeps its default. In the fourth case, 86400001 is one past a day in
    // milliseconds and 1073741825 is 2^30 + 1; both are refused. The last case is not an object at
    // all.
    for (const auto& c : cases) {
        skeintest::WriteFile(File(), std::string("{") + c.members + "}");
        ASSERT_TRUE(SkeinConfiguration::ReadConfiguration(m_dir.WPath())) << c.members;
        const RequestDeadlines deadlines = SkeinConfiguration::GetRequestDeadlines();
        EXPECT_EQ(deadlines.report.count(), c.reportMs) << c.members;
        EXPECT_EQ(deadlines.manifest.count(), c.manifestMs) << c.members;
        EXPECT_EQ(deadlines.transfer.count(), c.transferMs) << c.members;
        EXPECT_EQ(deadlines.transferFloorBytesPerSecond, c.floor) << c.members;
    }
    // What is set is written and read back.
    RequestDeadlines shorter;
    shorter.report = std::chrono::milliseconds(1000);
    SkeinConfiguration::SetRequestDeadlines(shorter);
    ASSERT_TRUE(SkeinConfiguration::WriteConfiguration(m_dir.WPath()));
    // Resetting memory before the read proves that the 1000 ms comes from the file.
    SkeinConfiguration::SetRequestDeadlines(defaults);
    ASSERT_TRUE(SkeinConfiguration::ReadConfiguration(m_dir.WPath()));
    EXPECT_EQ(SkeinConfiguration::GetRequestDeadlines().report.count(), 1000);
    // Restores the defaults so later tests in this process do not inherit the 1000 ms report
    // deadline.
    SkeinConfiguration::SetRequestDeadlines(defaults);
}

TEST_F(SkeinConfigurationTest, BadFilesChangeNothing) {
    SkeinConfiguration::SetBrandName(L"Kestrel");
    // The three texts are not JSON, valid JSON that is not an object, and a truncated object. Each
    // read fails and leaves the brand as set.
    for (const char* text : {"not json", "[1, 2]", "{\"brand\": "}) {
        skeintest::WriteFile(File(), text);
        EXPECT_FALSE(SkeinConfiguration::ReadConfiguration(m_dir.WPath())) << text;
    }
    EXPECT_FALSE(SkeinConfiguration::ReadConfiguration(m_dir.WPath() + L"/missing"));
    EXPECT_EQ(SkeinConfiguration::GetBrandName(), L"Kestrel");
}

TEST_F(SkeinConfigurationTest, UnwritableDirectoryFails) {
    // A regular file stands where a directory component must go, so creating the directory, and
    // the write with it, fails.
    skeintest::WriteFile((m_dir / "blocker").string(), "a file where the directory should be");
    EXPECT_FALSE(SkeinConfiguration::WriteConfiguration(m_dir.WPath() + L"/blocker/config"));
}

TEST_F(SkeinConfigurationTest, WritesAtOnceNeverTearTheFile) {
    // Writers in several threads and a reader: every write succeeds and every read finds a whole file.
    SkeinConfiguration::SetHostAppPath(L"/opt/" + std::wstring(20000, L'k') + L"/KESTREL");
    std::atomic<bool> writing{true};
    std::atomic<int> failedWrites{0};
    std::atomic<int> tornReads{0};
    {
        // jthreads join when destroyed. Clearing the writers joins all of them before writing
        // becomes false, so the reader runs for the whole time. The reader joins when the block
        // ends.
        std::vector<std::jthread> writers;
        for (int i = 0; i < 4; ++i) {
            writers.emplace_back([&] {
                for (int round = 0; round < 40; ++round) {
                    failedWrites += SkeinConfiguration::WriteConfiguration(m_dir.WPath()) ? 0 : 1;
                }
            });
        }
        std::jthread reader([&] {
            // Each pass re-reads and re-parses the whole file; any parse failure counts as a torn
            // read.
            while (writing) {
                Json::Value parsed;
                std::istringstream stream(skeintest::ReadFile(File()));
                tornReads +=
                    Json::parseFromStream(Json::CharReaderBuilder(), stream, &parsed, nullptr) ? 0 : 1;
            }
        });
        writers.clear();
        writing = false;
    }
    EXPECT_EQ(failedWrites, 0);
    EXPECT_EQ(tornReads, 0);
    // Only the configuration file may remain; no temporary files from the concurrent writers.
    for (const auto& entry : fs::directory_iterator(m_dir.Path())) {
        EXPECT_EQ(entry.path().filename(), "SkeinConfiguration.json") << "left behind: " << entry.path();
    }
}

// In the cases, a folder is accepted only if its owner is uid 0 and neither group nor others can
// write it. Its parent must also not be writable by others, or else be sticky and owned by uid 0.
// Since only root may chown to other owners, uid 0 is the test's own user and 65534 is someone
// else.
TEST_F(SkeinConfigurationTest, FoldersOthersCanChangeAreRefused) {
    // A configuration folder in a shared place such as /tmp: whoever can write there chooses the
    // servers the user's logs go to.
    const struct {
        const char* what;
        fs::perms folderMode;
        uid_t folderOwner;
        fs::perms parentMode;
        uid_t parentOwner;
        bool trusted;
    } cases[] = {
        {"private folder", fs::perms::owner_all, 0, fs::perms::owner_all, 0, true},
        {"below a sticky shared folder", fs::perms::owner_all, 0, fs::perms::all | fs::perms::sticky_bit, 0,
         true},
        {"another user's folder", fs::perms::owner_all, 65534, fs::perms::owner_all, 0, false},
        {"writable by everyone", fs::perms::all, 0, fs::perms::owner_all, 0, false},
        {"writable by the group", fs::perms::owner_all | fs::perms::group_all, 0, fs::perms::owner_all, 0,
         false},
        {"below a shared folder without sticky bit", fs::perms::owner_all, 0, fs::perms::all, 0, false},
        {"below another user's sticky folder", fs::perms::owner_all, 0,
         fs::perms::all | fs::perms::sticky_bit, 65534, false},
    };
    const std::string parent = (m_dir / "shared").string();
    const std::string folder = parent + "/kestrel";
    for (const auto& c : cases) {
        fs::remove_all(parent);
        fs::create_directories(folder);
        skeintest::WriteFile(folder + "/SkeinConfiguration.json", R"({"serverBaseUrl": "http://planted"})");
        fs::permissions(folder, c.folderMode);
        fs::permissions(parent, c.parentMode);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(::chown(parent.c_str(), c.parentOwner, 0), 0);
        // chown drops the sticky bit of a folder on some systems: set the mode again.
        fs::permissions(parent, c.parentMode);

        // A known URL set before the read shows whether the planted value replaced it.
        SkeinConfiguration::SetServerBaseUrl("http://127.0.0.1:9");
        // A refused folder makes the read return false and leaves the store untouched, so the
        // earlier URL remains.
        EXPECT_EQ(SkeinConfiguration::ReadConfiguration(StringToWString(folder)), c.trusted) << c.what;
        EXPECT_EQ(SkeinConfiguration::GetServerBaseUrl(), c.trusted ? "http://planted" : "http://127.0.0.1:9")
            << c.what;
        // Writing into a refused folder fails as well.
        EXPECT_EQ(SkeinConfiguration::WriteConfiguration(StringToWString(folder)), c.trusted) << c.what;
    }
    fs::remove_all(parent);
}

TEST_F(SkeinConfigurationTest, EmptyDirectoryMeansTheLocalDirectory) {
    SkeinConfiguration::SetLocalDirectory(m_dir.WPath());
    SkeinConfiguration::SetServiceName(L"Lumbra");
    // An empty directory argument makes the write go to the local directory, here the test folder.
    ASSERT_TRUE(SkeinConfiguration::WriteConfiguration(L""));
    EXPECT_NE(skeintest::ReadFile(File()).find("Lumbra"), std::string::npos);
    SkeinConfiguration::SetLocalDirectory(L"");
    // With the local directory cleared, the getter falls back to a default path that contains
    // /kestrel/Skein.
    EXPECT_NE(SkeinConfiguration::GetLocalDirectory().find(L"/kestrel/Skein"), std::wstring::npos);
}

TEST_F(SkeinConfigurationTest, PipeNamesAreOnePerBaseAndUser) {
    // The name is the same for the same base and differs between bases. It starts with the base
    // plus an underscore and contains no slash or space.
    const std::wstring tool = SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\Skein");
    const std::wstring helper = SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\SkeinHelper");
    EXPECT_EQ(tool, SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\Skein"));
    EXPECT_NE(tool, helper);
    EXPECT_EQ(tool.rfind(L"\\\\.\\Pipe\\Skein_", 0), 0u);
    EXPECT_EQ(tool.find_first_of(L"/ "), std::wstring::npos);
}

}  // namespace
