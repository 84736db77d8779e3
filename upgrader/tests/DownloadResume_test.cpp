// A download that survives a restart: the upgrader ends mid-download (its retry budget spent) and a new
// one continues after the sections it kept verified, or starts afresh when anything about them is not what
// it claims. The real program killed mid-download is tests/kills' HoistwellResume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "CUpdateManager.h"
#include "DevServer.h"
#include "Digest.h"
#include "DownloadControl.h"
#include "SectionedDownload.h"
#include "UpgraderSettings.h"
#include "os/Registry.h"
#include "os/Utf8.h"
#include "support/Installers.h"
#include "support/PackageDescription.h"
#include "support/RecordingProgress.h"
#include "support/UpgraderTestHost.h"
#include "support/WineServerStop.h"
#include "testing/ChildProgram.h"
#include "testing/TempFolder.h"

using testsupport::ChildProgram;
using testsupport::TempFolder;

using testing::Contains;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr int kSection = 1000;
constexpr int kSections = 8;

// Binary content compared without printing it: the sizes and the first differing offset.
testing::AssertionResult Holds(const std::string& path, const std::string& expected) {
    const std::string actual = ChildProgram::ReadFile(path);
    if (actual == expected) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, expected "
                                       << expected.size() << "; they differ from offset " << at;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that differ from section to section, so a section in the wrong place fails its hash.
std::string PackageBytes(size_t size, char seed) {
    std::string bytes(size, '\0');
    uint32_t state = 2166136261u ^ static_cast<unsigned char>(seed);
    for (char& byte : bytes) {
        state = state * 16777619u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

int EighthOf(const std::string& installer) {
    return static_cast<int>((installer.size() + kSections - 1) / kSections);
}

// The signed test installer described in sections of `section` bytes, for its publisher.
Json::Value SignedDescription(const std::string& installer, int section) {
    Json::Value description = Describe(installer, section);
    description["verification"] = "Kestrel Test Publisher";
    return description;
}

LogPipeReader& Log() { return ProcessLog(); }

// The upgrader's download in this process (updater mode: no signature, no Wine), against the
// reference server. A run whose fourth section is refused four times ends with three sections kept.
class DownloadResume : public testing::Test {
protected:
    void SetUp() override {
        Log();
        m_server = std::make_unique<DevServer>(m_folder / "server");
        ASSERT_TRUE(m_server->Start());
        m_settings.brand = UpgraderSettings::Instance().brand;
        m_settings.isUpdater = true;
        m_settings.downloadInfoUrl = m_server->BaseUrl() + "/update/a";
        m_settings.downloadUrl = m_server->BaseUrl() + "/package/a.bin";
        std::error_code ignored;
        std::filesystem::remove_all(m_settings.WorkFolder(), ignored);
    }

    void Serve(const std::string& source, const std::string& content, const Json::Value& description) {
        std::ofstream(m_folder / ("server/packages/" + source + ".bin"), std::ios::binary) << content;
        m_server->State().UpdateDescriptions().Set(source, Compact(description));
    }

    // Runs one upgrader to its end; its reports.
    std::vector<std::string> Run() {
        m_logStart = Log().Count();
        auto progress = std::make_shared<RecordingProgress>();
        std::ostringstream out;
        std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
        {
            CUpdateManager manager(m_settings);
            manager.SetProgressHandler(progress);
            if (m_trust) manager.SetPackageTrust(*m_trust);
            manager.ApplyClientSettings();
            manager.Start();
            EXPECT_TRUE(progress->WaitForEnd(std::chrono::seconds(60)));
            manager.WaitForInstallTask();
        }
        std::cout.rdbuf(saved);
        m_journalStart = m_journalEnd;
        m_journalEnd = RangesAsked(m_server->State(), "a.bin").size();
        return progress->Reports();
    }
    // A first run that keeps sections 0 to 2: the fourth is refused until the budget is spent.
    void RunInterruptedAfterThreeSections() {
        m_server->State().Packages().AddFault("a.bin",
                                              {.status = 503, .corruptAt = 3 * kSection, .times = 4});
        const auto reports = Run();
        ASSERT_EQ(reports.back(), "installFinished -1");
        ASSERT_THAT(RangesOfLastRun(), ElementsAreArray({"0-999", "1000-1999", "2000-2999", "3000-3999",
                                                         "3000-3999", "3000-3999", "3000-3999"}));
        std::string why;
        const auto control = DownloadControl::Parse(ChildProgram::ReadFile(ControlFile()), why);
        ASSERT_TRUE(control) << why;
        ASSERT_EQ(control->verifiedSections, 3);
        ASSERT_TRUE(Holds(PartialFile(), m_content.substr(0, 3 * kSection)));
    }
    std::vector<std::string> RangesOfLastRun() {
        const auto all = RangesAsked(m_server->State(), "a.bin");
        return {all.begin() + static_cast<long>(m_journalStart), all.end()};
    }
    std::string LogText() {
        std::string text;
        for (const auto& line : Log().LinesFrom(m_logStart)) text += line.text + "\n";
        return text;
    }
    // Whether the last run logged `text`; its last lines may still be on their way through the pipe.
    testing::AssertionResult Logged(const std::string& text) {
        if (Log().WaitForText(m_logStart, text)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "\"" << text << "\" not logged in\n" << LogText();
    }
    std::string Installer() const { return m_settings.WorkFolder() + "/NewUpgrader.zip"; }
    std::string ControlFile() const { return SectionedDownload::ControlFilePath(Installer()); }
    std::string PartialFile() const { return SectionedDownload::StagedPackagePath(Installer()) + ".tmp"; }

    TempFolder m_folder;
    std::unique_ptr<DevServer> m_server;
    UpgraderSettings m_settings;
    std::optional<PackageTrust> m_trust;
    const std::string m_content = PackageBytes(kSections * kSection, 'a');
    size_t m_logStart = 0;
    size_t m_journalStart = 0;
    size_t m_journalEnd = 0;
};

TEST_F(DownloadResume, ASecondRunFetchesOnlyTheSectionsTheFirstDidNotKeep) {
    Serve("a", m_content, Describe(m_content, kSection));
    RunInterruptedAfterThreeSections();

    const auto reports = Run();
    EXPECT_THAT(RangesOfLastRun(), ElementsAreArray(SectionRanges(3, m_content.size(), kSection)));
    EXPECT_TRUE(Holds(Installer(), m_content));
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    EXPECT_THAT(reports, Contains("download 37"));  // the kept sections count as done from the start
    EXPECT_TRUE(Logged("download continues after section 3 of 8: 3000 verified bytes kept"));
    EXPECT_FALSE(std::filesystem::exists(ControlFile()));
    EXPECT_FALSE(std::filesystem::exists(PartialFile()));
}

// A proxy or CDN may answer a range once with 416. The resumed download's first section is asked again and
// written after the sections the first run kept; the installer is then verified whole and run.
TEST_F(DownloadResume, A416OnceOnTheFirstResumedSectionKeepsTheKeptSections) {
    m_settings.isUpdater = false;
    m_trust = PackageTrust{"Kestrel Test Publisher", installers::TrustedCa()};
    ASSERT_TRUE(os::Registry::Default().WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version",
                                                    L"3.2.0.5"));
    const std::string installer = ChildProgram::ReadFile(installers::Path("signed.exe"));
    const int section = EighthOf(installer);
    const Json::Value description = SignedDescription(installer, section);
    Serve("a", installer, description);
    std::string upper = m_settings.FileNameBrand();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string installerPath = m_settings.WorkFolder() + "/" + upper + "Inst.exe";
    const std::string control = SectionedDownload::ControlFilePath(installerPath);
    const std::string partial = SectionedDownload::StagedPackagePath(installerPath) + ".tmp";

    m_server->State().Packages().AddFault("a.bin", {.status = 503, .corruptAt = 3 * section, .times = 4});
    Run();
    std::string why;
    const auto kept = DownloadControl::Parse(ChildProgram::ReadFile(control), why);
    ASSERT_TRUE(kept) << why;
    ASSERT_EQ(kept->verifiedSections, 3);
    ASSERT_TRUE(Holds(partial, installer.substr(0, 3 * static_cast<size_t>(section))));

    m_server->State().Packages().AddFault("a.bin", {.status = 416, .times = 1});
    const auto reports = Run();
    auto expected = SectionRanges(3, static_cast<int64_t>(installer.size()), section);
    expected.insert(expected.begin(), expected.front());
    EXPECT_THAT(RangesOfLastRun(), ElementsAreArray(expected));
    EXPECT_TRUE(Logged("download continues after section 3 of 8"));
    EXPECT_TRUE(Logged("execute installation result : 0"));
    EXPECT_EQ(reports.back(), "installFinished 0");
    EXPECT_EQ(ChildProgram::ReadFile(m_settings.WorkFolder() + "/installer-marker.txt"), "/m\n");
    EXPECT_TRUE(Holds(installerPath, installer));
}

struct DiskChangeCase {
    const char* name;
    std::function<void(const std::string& control, const std::string& partial)> change;
    int firstSection;  // where the second run starts
    const char* logged;
};

class DownloadResumeDisk : public DownloadResume, public testing::WithParamInterface<DiskChangeCase> {};

// Whatever happened to the kept files between the runs, the second run fetches no more than it must and
// the installer ends up exactly the package: nothing is appended to bytes that were not verified again.
TEST_P(DownloadResumeDisk, KeptSectionsAreTrustedOnlyAsFarAsTheirBytesMatch) {
    Serve("a", m_content, Describe(m_content, kSection));
    RunInterruptedAfterThreeSections();
    GetParam().change(ControlFile(), PartialFile());

    const auto reports = Run();
    EXPECT_THAT(RangesOfLastRun(),
                ElementsAreArray(SectionRanges(GetParam().firstSection, m_content.size(), kSection)));
    EXPECT_TRUE(Holds(Installer(), m_content));
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    EXPECT_TRUE(Logged(GetParam().logged));
}

void ChangeByteAt(const std::string& path, std::streamoff offset) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(offset);
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(offset);
    file.put(byte);
}

void Replace(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = ChildProgram::ReadFile(path);
    text.replace(text.find(from), from.size(), to);
    WriteFile(path, text);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DownloadResumeDisk,
    testing::Values(
        DiskChangeCase{"StrayBytesAfterTheKeptSections",
                       [](const std::string&, const std::string& partial) {
                           std::ofstream(partial, std::ios::binary | std::ios::app) << "half a section";
                       },
                       3, "download continues after section 3 of 8"},
        DiskChangeCase{"AKeptSectionAltered",
                       [](const std::string&, const std::string& partial) { ChangeByteAt(partial, 1500); }, 1,
                       "kept download section 1 (fragment 2) no longer matches its hash"},
        DiskChangeCase{"PartialFileCutInsideAKeptSection",
                       [](const std::string&, const std::string& partial) {
                           std::filesystem::resize_file(partial, 2500);
                       },
                       2, "kept download section 2 (fragment 3) no longer matches its hash"},
        DiskChangeCase{
            "PartialFileGone",
            [](const std::string&, const std::string& partial) { std::filesystem::remove(partial); }, 0,
            "download partial file is missing: starting afresh"},
        DiskChangeCase{
            "ControlFileNotJson",
            [](const std::string& control, const std::string&) { WriteFile(control, "\x01garbage"); }, 0,
            "refused (not JSON"},
        DiskChangeCase{"ControlFileCutShort",
                       [](const std::string& control, const std::string&) {
                           WriteFile(control, ChildProgram::ReadFile(control).substr(0, 40));
                       },
                       0, "refused (not JSON"},
        DiskChangeCase{"ControlFileEmpty",
                       [](const std::string& control, const std::string&) { WriteFile(control, ""); }, 0,
                       "refused (not JSON"},
        DiskChangeCase{"ControlFileClaimsSectionsOutOfOrder",
                       [](const std::string& control, const std::string&) {
                           Replace(control, "\"verified\":[0,1,2]", "\"verified\":[0,2,1]");
                       },
                       0, "refused (\"verified\" is not the leading run of sections"},
        DiskChangeCase{"ControlFileClaimsMoreThanThePartialHolds",
                       [](const std::string& control, const std::string&) {
                           Replace(control, "\"verified\":[0,1,2]", "\"verified\":[0,1,2,3,4,5]");
                       },
                       3, "kept download section 3 (fragment 4) no longer matches its hash"},
        DiskChangeCase{"ControlFileOversized",
                       [](const std::string& control, const std::string&) {
                           std::filesystem::resize_file(control, DownloadControl::kMaxBytes + 1);
                       },
                       0, "refused (larger than"},
        DiskChangeCase{"ControlFileAFolder",
                       [](const std::string& control, const std::string&) {
                           std::filesystem::remove(control);
                           std::filesystem::create_directory(control);
                       },
                       0, "refused (not a regular file)"}),
    [](const testing::TestParamInfo<DiskChangeCase>& info) { return std::string(info.param.name); });

TEST_F(DownloadResume, WithoutAControlFileAStalePartialFileIsNeverContinued) {
    Serve("a", m_content, Describe(m_content, kSection));
    RunInterruptedAfterThreeSections();
    std::filesystem::remove(ControlFile());

    Run();
    EXPECT_THAT(RangesOfLastRun(), ElementsAreArray(SectionRanges(0, m_content.size(), kSection)));
    EXPECT_TRUE(Holds(Installer(), m_content));
    ASSERT_TRUE(Logged("start to download installation file."));
    EXPECT_THAT(LogText(), Not(HasSubstr("download control file")));
}

// A control file that cannot be written (here: a folder with something in it holds its name; a full
// disk ends the same way) costs only the ability to continue: the download itself goes on and ends.
TEST_F(DownloadResume, AControlFileThatCannotBeWrittenLeavesTheDownloadWhole) {
    Serve("a", m_content, Describe(m_content, kSection));
    std::filesystem::create_directories(ControlFile() + "/occupied");

    const auto reports = Run();
    EXPECT_THAT(RangesOfLastRun(), ElementsAreArray(SectionRanges(0, m_content.size(), kSection)));
    EXPECT_TRUE(Holds(Installer(), m_content));
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    EXPECT_TRUE(Logged("refused (not a regular file)"));
    EXPECT_TRUE(Logged("not written: a restart will start afresh"));
}

struct OtherPackageCase {
    const char* name;
    std::function<void(std::string& content, Json::Value& description, UpgraderSettings& settings,
                       const std::string& base)>
        change;
    const char* logged;
};

class DownloadResumeIdentity : public DownloadResume, public testing::WithParamInterface<OtherPackageCase> {};

// The kept sections belong to one package at one source: a description that differs in anything that
// names the bytes, or another source, starts afresh and never mixes the two packages' sections.
TEST_P(DownloadResumeIdentity, AnotherPackageStartsAfresh) {
    Serve("a", m_content, Describe(m_content, kSection));
    RunInterruptedAfterThreeSections();

    std::string content = m_content;
    Json::Value description = Describe(content, kSection);
    GetParam().change(content, description, m_settings, m_server->BaseUrl());
    Serve("a", content, description);
    Serve("b", content, description);
    const auto reports = Run();
    auto all = RangesAsked(m_server->State(), "a.bin");
    for (const auto& range : RangesAsked(m_server->State(), "b.bin")) all.push_back(range);
    EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(m_journalStart), all.end()),
                ElementsAreArray(SectionRanges(0, static_cast<int64_t>(content.size()), kSection)));
    EXPECT_TRUE(Holds(Installer(), content));
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    EXPECT_TRUE(Logged(std::string("download control file is for another package (") + GetParam().logged));
}

INSTANTIATE_TEST_SUITE_P(
    Packages, DownloadResumeIdentity,
    testing::Values(
        OtherPackageCase{"OtherVersion",
                         [](std::string&, Json::Value& description, UpgraderSettings&, const std::string&) {
                             description["version"] = "9.0.0.1";
                         },
                         "version 9.0.0.0 against 9.0.0.1"},
        OtherPackageCase{
            "OtherSize",
            [](std::string& content, Json::Value& description, UpgraderSettings&, const std::string&) {
                content += "tail";
                description = Describe(content, kSection);
            },
            "size 8000 against 8004"},
        // The same version, size and package hash (the description's is stale), another fifth section:
        // only the fragment hashes tell the packages apart.
        OtherPackageCase{
            "OtherFragmentHash",
            [](std::string& content, Json::Value& description, UpgraderSettings&, const std::string&) {
                content[4 * kSection] = static_cast<char>(content[4 * kSection] ^ 1);
                description = Describe(content, kSection);
                description["hash"] = Describe(PackageBytes(kSections * kSection, 'a'), kSection)["hash"];
            },
            "fragments"},
        // The same bytes and MD5s; the description now names a SHA-256 for one fragment.
        OtherPackageCase{
            "OtherFragmentSha256",
            [](std::string& content, Json::Value& description, UpgraderSettings&, const std::string&) {
                description["fragments"][4]["sha256"] =
                    nsUtility::BufferDigests(content.data() + 4 * kSection, kSection, true).sha256;
            },
            "fragments"},
        OtherPackageCase{"OtherSource",
                         [](std::string&, Json::Value&, UpgraderSettings& settings, const std::string& base) {
                             settings.downloadUrl = base + "/package/b.bin";
                         },
                         "source "}),
    [](const testing::TestParamInfo<OtherPackageCase>& info) { return std::string(info.param.name); });

// Every digest a fragment names is checked on its kept bytes: a section whose MD5 still matches but whose
// SHA-256 does not is fetched again, and the partial file is cut before it.
TEST(DownloadResumeDigests, AKeptSectionIsTrustedOnlyWhenEveryDigestMatches) {
    TempFolder folder;
    const std::string content = PackageBytes(4 * kSection, 'd');
    PackageIdentity identity{"9.0.0.0",
                             4 * kSection,
                             nsUtility::BufferMd5(content.data(), content.size()),
                             "",
                             "http://127.0.0.1:1/package/d.bin",
                             {}};
    for (int i = 0; i < 4; ++i) {
        const nsUtility::Digests digests =
            nsUtility::BufferDigests(content.data() + i * kSection, kSection, true);
        identity.fragments.push_back({i + 1, kSection, digests.md5, digests.sha256});
    }
    // Descriptions may give the digests in upper case.
    for (char& c : identity.fragments[0].sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string partial = folder / "package.tmp";
    ::DownloadResume resume(folder / "package.resume", partial);
    WriteFile(partial, content.substr(0, 3 * kSection));
    ASSERT_TRUE(resume.Record(identity, 3));
    EXPECT_EQ(resume.KeptSections(identity), 3);

    // The second section's bytes with another SHA-256: only that digest tells them apart.
    identity.fragments[1].sha256 = identity.fragments[2].sha256;
    ASSERT_TRUE(resume.Record(identity, 3));
    EXPECT_EQ(resume.KeptSections(identity), 1);
    EXPECT_EQ(std::filesystem::file_size(partial), static_cast<uintmax_t>(kSection));
    std::string why;
    const auto control = DownloadControl::Parse(ChildProgram::ReadFile(folder / "package.resume"), why);
    ASSERT_TRUE(control) << why;
    EXPECT_EQ(control->verifiedSections, 1);
}

}  // namespace
