/*
 * Tests the sectioned package download, both end to end through CUpdateManager and directly
 * through SectionedDownload, here named Download. Each test serves a package and its JSON
 * description from a DevServer in a temporary folder, with optional per-package Faults such as
 * corrupted, swapped or stalled bytes and error statuses. Run then drives the manager to its end.
 * Tests check the byte ranges the server was asked for, the file in the work folder, the recorded
 * progress reports, the process log read through its pipe, and captured stdout. Parameterised
 * suites cover rate and deadline limits, disk write failures, misbehaving servers and refused
 * descriptions. PipelinedSections drives SectionedDownload with SectionOwner standing in for the
 * manager.
 */
#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "CUpdateManager.h"
#include "DevServer.h"
#include "Digest.h"
#include "HttpClient.h"
#include "ISectionEvents.h"
#include "UpgraderSettings.h"
#include "os/Registry.h"
#include "os/Utf8.h"
#include "support/Forgeries.h"
#include "support/Installers.h"
#include "support/PackageDescription.h"
#include "support/RecordingProgress.h"
#include "support/UpgraderTestHost.h"
#include "support/WineServerStop.h"
#include "testing/ChildProgram.h"
#include "testing/FileSizeLimit.h"
#include "testing/SigningKey.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

using testsupport::ChildProgram;
using testsupport::TempFolder;

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;

// The class under test, by a name the fixture below does not hide.
using Download = SectionedDownload;

namespace {

// The host's end of the process-wide log pipe, for every test of this program.
LogPipeReader& Log() {
    // Runs UseTestFolders on every call. The reader is created once, on the first call, from the
    // brand the settings singleton holds then, and it lasts for the whole program.
    UseTestFolders();
    static LogPipeReader reader(UpgraderSettings::Instance().brand);
    return reader;
}

class SectionedDownload : public testing::Test {
protected:
    void SetUp() override {
        // Opens the log reader before the test produces any log lines.
        Log();
        std::filesystem::create_directories(m_folder / "tmp");
        // Lent for this test only: the next test makes its folder under TMPDIR, and this one goes first.
        m_savedTmpdir = ::getenv("TMPDIR");
        ::setenv("TMPDIR", (m_folder / "tmp").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_folder / "config").c_str(), 1);
        // The server keeps its packages under server/packages, which is where Serve writes them.
        m_server = std::make_unique<DevServer>(m_folder / "server");
        ASSERT_TRUE(m_server->Start());
        // Upgrader mode by default: the package is a pack that gets unpacked into NewUpdaterFiles.
        // Installer tests switch this off.
        m_settings.isUpdater = true;
        m_settings.downloadInfoUrl = m_server->BaseUrl() + "/update/a";
        m_settings.downloadUrl = m_server->BaseUrl() + "/package/a.bin";
        // Refused section bytes are dumped here, as CorruptSectionIsRetriedAndDumped checks with
        // section.txt.
        m_settings.dumpFolder = os::FromUtf8((m_folder / "dump").string());
        std::filesystem::create_directories(m_folder / "dump");
    }
    void TearDown() override {
        // The server is destroyed before TMPDIR is restored.
        m_server.reset();
        ::setenv("TMPDIR", m_savedTmpdir.c_str(), 1);
    }

    // Adds one backup source, b, with seq 5. It is written as compact JSON into the backup
    // setting, in the form RemoteUpdateInfo reads.
    void AddBackupSource() {
        Json::Value backup(Json::arrayValue);
        Json::Value source;
        source["metaUrl"] = m_server->BaseUrl() + "/update/b";
        source["appUrl"] = m_server->BaseUrl() + "/package/b.bin";
        source["seq"] = 5;
        backup.append(source);
        m_settings.downloadInfoBackupUrl = Compact(backup);
    }
    // Serves `content` as package "<source>.bin" with `description` at "/update/<source>".
    void Serve(const std::string& source, const std::string& content, const Json::Value& description) {
        // Written into the server's package folder; the description is registered under the source
        // name.
        std::ofstream(m_folder / ("server/packages/" + source + ".bin"), std::ios::binary) << content;
        m_server->State().UpdateDescriptions().Set(source, Compact(description));
    }
    // Host mode: source "a" serves the tampered installer, the backup source "b" the good one.
    void ServeTamperedThenGoodInstaller() {
        m_settings.isUpdater = false;
        AddBackupSource();
        // Installer mode, with an installed version recorded in the registry before the run.
        ASSERT_TRUE(os::Registry::Default().WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version",
                                                        L"3.2.0.5"));
        const std::string tampered = ChildProgram::ReadFile(installers::Path("tampered.exe"));
        const std::string good = ChildProgram::ReadFile(installers::Path("signed.exe"));
        // Both descriptions use 16384-byte fragments and name the same expected publisher; only
        // the bytes served differ.
        Json::Value first = Describe(tampered, 16384);
        first["verification"] = "Kestrel Test Publisher";
        Json::Value second = Describe(good, 16384);
        second["verification"] = "Kestrel Test Publisher";
        Serve("a", tampered, first);
        Serve("b", good, second);
    }
    void Fault(const std::string& source, DevPackageFault fault) {
        // Faults accumulate per package, and a test may add several for one package.
        m_server->State().Packages().AddFault(source + ".bin", fault);
    }

    // Runs the download to its end; answers the status reports.
    std::vector<std::string> Run() {
        // Log lines from here on belong to this run.
        m_logStart = Log().Count();
        std::ostringstream out;
        // The manager's std::cout output is captured for m_out. stdout is restored only after the
        // scope below has destroyed the manager.
        std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
        {
            CUpdateManager manager(m_settings);
            manager.SetProgressHandler(m_progress);
            manager.SetPackageTrust(m_trust);
            manager.ApplyClientSettings();
            manager.Start();
            // Waits up to 60 s for the progress sink to see the run end. WaitForInstallTask then
            // lets the install step finish before the state is read.
            EXPECT_TRUE(m_progress->WaitForEnd(std::chrono::seconds(60)));
            manager.WaitForInstallTask();
            m_state = manager.GetState();
            // Hoistwell never pumps its HTTP client's notices: whatever is queued stays for the run.
            m_queuedNotices = manager.Client().QueuedNotifyEvents();
        }
        std::cout.rdbuf(saved);
        m_out = out.str();
        // The recorded reports, in forms such as "download 40" or "installFinished 0".
        return m_progress->Reports();
    }
    std::vector<std::string> LogLines() {
        // The last lines may still be on their way through the pipe.
        for (int i = 0; i < 100 && Log().Count() == m_logStart; ++i) {
            // Polls for up to a second until this run's first line arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Waits a further 50 ms for lines still in the pipe.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> texts;
        for (const LogLine& line : Log().LinesFrom(m_logStart)) {
            // Formats each line as level, colon and text, the form the expectations use, as in "5:
            // ...".
            texts.push_back(std::to_string(line.level) + ": " + line.text);
        }
        return texts;
    }
    // The byte ranges asked of package "<source>.bin", in order.
    std::vector<std::string> RangesAsked(const std::string& source) {
        // The qualified name reaches the free function that this member hides.
        return ::RangesAsked(m_server->State(), source + ".bin");
    }
    // The manager's work folder, under the TMPDIR that SetUp lends.
    std::string WorkFile(const std::string& name) { return m_folder / ("tmp/$$unknown$$/" + name); }

    TempFolder m_folder;
    std::string m_savedTmpdir;
    std::unique_ptr<DevServer> m_server;
    UpgraderSettings m_settings;
    // A fresh sink per fixture; tests that run twice replace it before the second run.
    std::shared_ptr<RecordingProgress> m_progress = std::make_shared<RecordingProgress>();
    PackageTrust m_trust{"", installers::TrustedCa()};
    size_t m_logStart = 0;
    ManagerState m_state = ManagerState::Idle;
    size_t m_queuedNotices = 0;
    std::string m_out;
};

// The reports other than the per-byte progress of a section in flight.
std::vector<std::string> Milestones(const std::vector<std::string>& reports,
                                    std::initializer_list<int> done) {
    // Drops each "download N" report unless N is 1 or listed in done, and collapses repeats.
    // Example: "download 1", "download 12", "download 40", "download 40", "downloadFinished 0"
    // with done {40} gives "download 1", "download 40", "downloadFinished 0".
    std::vector<std::string> kept;
    for (const auto& report : reports) {
        bool progress = report.rfind("download ", 0) == 0;
        if (progress) {
            // Skips the 9 characters of "download ".
            const int percent = std::stoi(report.substr(9));
            progress = percent != 1 && std::find(done.begin(), done.end(), percent) == done.end();
        }
        if (!progress && (kept.empty() || kept.back() != report)) kept.push_back(report);
    }
    return kept;
}

TEST_F(SectionedDownload, CutsThePackageIntoFragmentSizedSections) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    const auto reports = Run();

    // 10 bytes in sections of 4: ranges 0-3, 4-7 and 8-9, reported as 40, 80 and 100 percent.
    EXPECT_THAT(RangesAsked("a"), ElementsAre("0-3", "4-7", "8-9"));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    // Not a zip: the unpack fails after a complete download.
    EXPECT_THAT(Milestones(reports, {40, 80, 100}),
                ElementsAre("download 1", "download 40", "download 80", "download 100", "downloadFinished 0",
                            "install 1", "installFinished -1"));
    EXPECT_THAT(LogLines(), IsSupersetOf({"5: download file path: " + WorkFile("NewUpgrader.zip"),
                                          std::string("5: start to download installation file.")}));
}

TEST_F(SectionedDownload, ALongDownloadLeavesTheNoticeQueueBounded) {
    std::string content(2 << 20, '\0');
    // Bytes that vary with position, so a section written at the wrong offset would change the
    // file.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 / 7);
    Serve("a", content, Describe(content, 32 * 1024));
    Run();

    // 2 MiB in 32 KiB sections is 64 requests.
    EXPECT_EQ(RangesAsked("a").size(), 64u);
    EXPECT_TRUE(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")) == content);
    // Progress notices of sections that have ended are gone; at most the one of a section in flight stays.
    EXPECT_LE(m_queuedNotices, 1u);
}

// An upgrader pack holding one program, "Hoistwell", of the text "new upgrader\n".
std::string UpgraderPack() {
    std::ostringstream zipBytes;
    // The second argument tells the compressor that its output stream can seek.
    Poco::Zip::Compress compress(zipBytes, true);
    std::istringstream program("new upgrader\n");
    compress.addFile(program, Poco::DateTime(), Poco::Path("Hoistwell"));
    compress.close();
    return zipBytes.str();
}

TEST_F(SectionedDownload, UpdaterPackIsUnpackedAfterTheDownload) {
    const std::string zip = UpgraderPack();
    Serve("a", zip, Describe(zip, 64));
    const auto reports = Run();
    EXPECT_EQ(reports.back(), "installFinished 0");
    // The pack's single entry is unpacked into NewUpdaterFiles under the work folder.
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpdaterFiles/Hoistwell")), "new upgrader\n");
}

TEST_F(SectionedDownload, UnderADescriptionKeyThePackIsCheckedWholeAgainstTheSignedDescription) {
    const std::string zip = UpgraderPack();
    const testsupport::SigningKey key;
    // With a description key named, the downloaded pack is checked whole against the signed
    // description.
    m_trust.descriptionKey = key.PublicPem();
    m_trust.descriptionKeyNamed = true;
    // The server signs each description with the matching private key.
    m_server->State().UpdateDescriptions().SetSigner(DevDescriptionSigner(key.PrivatePem(), 3600));
    AddBackupSource();
    struct Case {
        const char* name;
        const char* member;  // changed in the first source's signed description
        Json::Value value;   // null: removed
        std::string line;
    };
    for (const Case& c : {
             // Each case spoils one member of source a's signed description while the pack stays
             // intact. Only the whole-pack check can refuse it, which sends the run on to b.
             Case{"another whole-file MD5", "hash", std::string(32, '0'), " check installation hash fail"},
             Case{"no whole-file MD5", "hash", Json::Value(),
                  "check updater pack fail: the signed description names no MD5 \"hash\" of the pack"},
             Case{"another whole-file SHA-256", "sha256", std::string(64, '0'),
                  "check installation sha256 fail"},
         }) {
        // The third argument adds the SHA-256 members beside the MD5 hashes.
        Json::Value first = Describe(zip, 64, true);
        if (c.value.isNull()) {
            first.removeMember(c.member);
        } else {
            first[c.member] = c.value;
        }
        Serve("a", zip, first);
        Serve("b", zip, Describe(zip, 64, true));
        // A new sink and an empty unpack folder per case, so the checks below see only this case's
        // run.
        m_progress = std::make_shared<RecordingProgress>();
        std::filesystem::remove_all(WorkFile("NewUpdaterFiles"));
        const auto reports = Run();
        EXPECT_EQ(reports.back(), "installFinished 0") << c.name;
        EXPECT_THAT(LogLines(), Contains(HasSubstr(c.line))) << c.name;
        EXPECT_THAT(RangesAsked("b"), Not(testing::IsEmpty())) << c.name << ": the next source was tried";
        EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpdaterFiles/Hoistwell")), "new upgrader\n") << c.name;
    }
}

TEST_F(SectionedDownload, CorruptSectionIsRetriedAndDumped) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    // Section 4-7 arrives corrupted three times, then intact.
    Fault("a", {.corruptAt = 4, .times = 3});
    const auto reports = Run();

    // One request and three retries for the second section.
    EXPECT_THAT(RangesAsked("a"), ElementsAre("0-3", "4-7", "4-7", "4-7", "4-7", "8-9"));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    const auto lines = LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "5: Retry download... 4 - 7 due to download error"), 3);
    // The bytes the last corrupted attempt delivered, and so what the dump holds.
    const std::string wrong = std::string(1, '4' ^ 0x5a) + "567";
    // The stdout line gives the 1-based fragment index 2, the byte count, and the MD5 of what
    // arrived next to the description's MD5.
    EXPECT_THAT(m_out, HasSubstr("download setup section failed, index:2actual size:4download section hash:" +
                                 nsUtility::BufferMd5(wrong.data(), 4) +
                                 " meta file hash:" + nsUtility::BufferMd5("4567", 4) + "\n"));
    // The corrupted bytes match no other section, so the range suffix is absent.
    EXPECT_THAT(m_out, Not(HasSubstr("download range error")));
    EXPECT_EQ(ChildProgram::ReadFile(m_folder / "dump/section.txt"), wrong);
}

TEST_F(SectionedDownload, AnotherSectionsBytesGetTheRangeErrorSuffix) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    // The first request is answered once with the bytes of the section at offset 4.
    Fault("a", {.swapFrom = 0, .swapTo = 4, .times = 1});
    Run();
    // Because those bytes are another section's, the line gets a suffix naming the range that was
    // asked for, 0-3.
    EXPECT_THAT(m_out, HasSubstr("meta file hash:" + nsUtility::BufferMd5("0123", 4) +
                                 "\n download range error: 0-3\n"));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
}

TEST_F(SectionedDownload, FourthFailureInARowFailsOverToTheNextSource) {
    AddBackupSource();
    Serve("a", "0123456789", Describe("0123456789", 4));
    Serve("b", "0123456789", Describe("0123456789", 4));
    // The first request to a fails four times: the first attempt and three retries spend the
    // budget.
    Fault("a", {.status = 503, .times = 4});
    const auto reports = Run();

    // b serves the whole package from the start.
    EXPECT_THAT(RangesAsked("b"), ElementsAre("0-3", "4-7", "8-9"));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    const auto lines = LogLines();
    EXPECT_THAT(lines, Contains(HasSubstr("3: Retry too many times_download section failed [")));
    EXPECT_THAT(lines,
                Contains("5: use backup download success url is " + m_server->BaseUrl() + "/package/b.bin"));
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
}

TEST_F(SectionedDownload, AnAcceptedSectionResetsTheBudget) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    // Each section fails three times and succeeds on its fourth request.
    Fault("a", {.corruptAt = 0, .times = 3});
    Fault("a", {.corruptAt = 4, .times = 3});
    Fault("a", {.corruptAt = 8, .times = 3});
    const auto reports = Run();
    // Three sections with four requests each make 12. The fourth failure that would move to b
    // never comes, because each accepted section restores the three retries.
    EXPECT_EQ(RangesAsked("a").size(), 12u);
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
}

TEST_F(SectionedDownload, NextSourceFailsOverAtItsFirstFailureOnceTheBudgetIsSpent) {
    AddBackupSource();
    Serve("a", "0123456789", Describe("0123456789", 4));
    Serve("b", "0123456789", Describe("0123456789", 4));
    // Four failures on a's first section spend the budget and move the run to b.
    Fault("a", {.corruptAt = 0, .times = 4});
    Fault("b", {.corruptAt = 0, .times = 1});
    const auto reports = Run();

    // b's first failure ends the run at once: changing the source does not restore the budget.
    EXPECT_THAT(RangesAsked("b"), ElementsAre("0-3"));
    EXPECT_THAT(reports, Not(Contains("downloadFinished 0")));
    EXPECT_EQ(reports.back(), "installFinished -1");
    EXPECT_EQ(m_state, ManagerState::Stopped);
}

TEST_F(SectionedDownload, CancelStopsTheRunWithoutAReport) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    // Section 4-7 stalls for 10 s, long enough to cancel while its request is open.
    Fault("a", {.corruptAt = 4, .stallMs = 10000, .times = 1});
    CUpdateManager manager(m_settings);
    manager.SetProgressHandler(m_progress);
    manager.ApplyClientSettings();
    manager.Start();
    // The second section stalls half-way; cancel it there.
    for (int i = 0; i < 500 && !testing::Value(m_progress->Reports(), Contains("download 40")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Gives the stalled request time to be in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    manager.Cancel();
    // Waits up to 5 s for Cancel to take effect.
    for (int i = 0; i < 500 && manager.GetState() == ManagerState::Running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(manager.GetState(), ManagerState::Stopped);
    EXPECT_THAT(m_progress->Reports(), Contains("download 40"));
    // Cancelling reports neither a download end nor an install end.
    EXPECT_THAT(m_progress->Reports(), Not(Contains(HasSubstr("Finished"))));
}

TEST_F(SectionedDownload, HostInstallerFailingItsChecksFailsOverAndTheVerifiedOneRunsThroughWine) {
    ServeTamperedThenGoodInstaller();
    const auto reports = Run();

    // The installer writes this marker only when it runs.
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("installer-marker.txt")), "/m\n");
    EXPECT_EQ(m_state, ManagerState::Succeeded);
    // Two downloads: a's installer is downloaded whole and refused after install 1. b's installer
    // is then downloaded, checked and run.
    EXPECT_THAT(
        Milestones(reports, {100}),
        ElementsAre("download 1", "download 100", "downloadFinished 0", "install 1", "download 1",
                    "download 100", "downloadFinished 0", "install 1", "install 100", "installFinished 0"));
    const auto lines = LogLines();
    EXPECT_THAT(lines, Contains("3: check installation sign fail"));
    EXPECT_THAT(lines,
                Contains("5: use backup download success url is " + m_server->BaseUrl() + "/package/b.bin"));
    EXPECT_THAT(lines, Contains("5: start execute installation"));
    // The result of running the installer is the last line of the run.
    EXPECT_EQ(lines.back(), "3: execute installation result : 0");
}

TEST_F(SectionedDownload, AnInstallerFailingItsChecksIsNeitherRunNorLeftAtTheInstallerPath) {
    m_settings.isUpdater = false;
    const std::string tampered = ChildProgram::ReadFile(installers::Path("tampered.exe"));
    Json::Value description = Describe(tampered, 16384);
    description["verification"] = "Kestrel Test Publisher";
    Serve("a", tampered, description);
    const auto reports = Run();

    // A refused installer ends the run with install code -4.
    EXPECT_EQ(reports.back(), "installFinished -4");
    EXPECT_THAT(LogLines(), Contains("3: check installation sign fail"));
    std::vector<std::string> left;
    // Collects whatever is left in the work folder; the expectation below is that nothing is.
    for (const auto& entry : std::filesystem::directory_iterator(WorkFile(""))) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(left, ElementsAre()) << "the refused package stays in the work folder";
}

// The manager's view of a host that leaves while the downloaded installer is checked: the check waits
// until the entry has begun to stop the client, then fails and moves on to the next source.
class ShutDownDuringTheCheck : public CUpdateManager {
public:
    using CUpdateManager::CUpdateManager;
    // Stops the client before the base class destructor runs.
    ~ShutDownDuringTheCheck() override { StopClient(); }

    // Holds only the first successful download: it waits up to 10 s for the client to be stopped
    // from outside, then passes the call on to the base handler.
    void OnPackageDownloaded(const std::wstring& url, const std::wstring& file, int code) override {
        // The exchange lets exactly one call take the hold.
        if (code == 0 && !m_reached.exchange(true)) {
            for (int i = 0; i < 1000 && Client().IsInitialized(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        CUpdateManager::OnPackageDownloaded(url, file, code);
    }
    // Waits up to 30 s for the first download to reach the hold.
    bool WaitUntilReached() {
        for (int i = 0; i < 3000 && !m_reached; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_reached;
    }

private:
    std::atomic<bool> m_reached{false};
};

TEST_F(SectionedDownload, AClientStoppedWhileTheLastCheckRunsIsNeverStartedAgain) {
    ServeTamperedThenGoodInstaller();
    m_logStart = Log().Count();

    ShutDownDuringTheCheck manager(m_settings);
    manager.SetProgressHandler(m_progress);
    manager.SetPackageTrust(m_trust);
    manager.ApplyClientSettings();
    manager.Start();
    ASSERT_TRUE(manager.WaitUntilReached());
    // What the entry does once the host has closed the status pipe; the check fails meanwhile.
    manager.StopClient();

    // The check failed while the client was down, and the run did not initialise the client again.
    EXPECT_FALSE(manager.Client().IsInitialized());
    EXPECT_EQ(m_progress->Reports().back(), "installFinished -4");
    EXPECT_EQ(manager.GetState(), ManagerState::Stopped);
    // b was never asked for anything, so there was no retry through a restarted client.
    EXPECT_THAT(RangesAsked("b"), ElementsAre());
    EXPECT_THAT(LogLines(), Contains("3: check installation sign fail"));
}

// A sink that only the manager holds and whose end waits (bounded) until the section in flight has come
// to its end at the server: a request the manager left running would meanwhile call back into members
// that are already gone.
class SinkOutlastingTheSection : public RecordingProgress {
public:
    // sectionEnded answers true once the server has recorded the stalled request.
    explicit SinkOutlastingTheSection(std::function<bool()> sectionEnded)
        : m_sectionEnded(std::move(sectionEnded)) {}
    // Holds the manager's destruction for up to 5 s, until the server has seen 4-7 end, then 500
    // ms more. This gives a request left running time to call back.
    ~SinkOutlastingTheSection() override {
        for (int i = 0; i < 500 && !m_sectionEnded(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

private:
    std::function<bool()> m_sectionEnded;
};

TEST_F(SectionedDownload, AManagerDestroyedWithASectionInFlightStopsItFirst) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    // The second section arrives unchanged, in two halves 1.5 s apart.
    Fault("a", {.swapFrom = 4, .swapTo = 4, .stallMs = 1500, .times = 1});
    auto manager = std::make_unique<CUpdateManager>(m_settings);
    manager->SetProgressHandler(m_progress);
    manager->ApplyClientSettings();
    manager->Start();
    for (int i = 0; i < 500 && !testing::Value(m_progress->Reports(), Contains("download 40")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The manager holds the only reference to this sink, so the sink is destroyed inside the
    // manager's destruction.
    manager->SetProgressHandler(std::make_shared<SinkOutlastingTheSection>(
        [this] { return testing::Value(RangesAsked("a"), Contains("4-7")); }));
    manager.reset();

    // The stopped request was not repeated, and no later section was asked for.
    EXPECT_THAT(RangesAsked("a"), ElementsAre("0-3", "4-7"));
    // Only the first section reached the partial file.
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip.unverified.tmp")), "0123");
}

TEST_F(SectionedDownload, ASecondUpgraderOfTheSameBrandAndModeIsRefusedWhileTheFirstRuns) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    // Section 4-7 stalls for 1.5 s, which keeps the first manager running while the second starts.
    Fault("a", {.swapFrom = 4, .swapTo = 4, .stallMs = 1500, .times = 1});
    m_logStart = Log().Count();
    auto second = std::make_shared<RecordingProgress>();
    {
        CUpdateManager running(m_settings);
        running.SetProgressHandler(m_progress);
        running.ApplyClientSettings();
        running.Start();
        for (int i = 0; i < 500 && !testing::Value(m_progress->Reports(), Contains("download 40")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Same settings, so the same brand and mode: the work folder is already in use.
        CUpdateManager other(m_settings);
        other.SetProgressHandler(second);
        other.ApplyClientSettings();
        other.Start();
        // Refused at Start, with a single downloadFinished -1 report.
        EXPECT_EQ(other.GetState(), ManagerState::Stopped);
        EXPECT_TRUE(m_progress->WaitForEnd(std::chrono::seconds(60)));
        running.WaitForInstallTask();
    }
    EXPECT_THAT(second->Reports(), ElementsAre("downloadFinished -1"));
    EXPECT_THAT(LogLines(),
                Contains("3: work folder in use by another upgrader: " + m_settings.WorkFolder()));
    // The first run goes on undisturbed.
    EXPECT_THAT(RangesAsked("a"), ElementsAre("0-3", "4-7", "8-9"));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    EXPECT_THAT(m_progress->Reports(), Contains("downloadFinished 0"));

    // Once the first has ended, the folder is free again.
    m_progress = std::make_shared<RecordingProgress>();
    // The first manager has been destroyed by now, so the folder is free.
    EXPECT_THAT(Run(), Contains("downloadFinished 0"));
}

TEST_F(SectionedDownload, ALastFragmentGivingTheNominalSectionSizeIsTakenAsTheRemainder) {
    Json::Value description = Describe("0123456789", 4);
    // The last fragment states the full section size of 4, although only 2 bytes remain.
    description["fragments"][2]["size"] = 4;
    Serve("a", "0123456789", description);
    const auto reports = Run();
    // Still asked as 8-9: the stated size is taken as the 2-byte remainder.
    EXPECT_THAT(RangesAsked("a"), ElementsAre("0-3", "4-7", "8-9"));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
}

TEST_F(SectionedDownload, AnInstallerWhoseFragmentsAllGiveTheNominalSizeIsInstalled) {
    m_settings.isUpdater = false;
    ASSERT_TRUE(os::Registry::Default().WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version",
                                                    L"3.2.0.5"));
    const std::string installer = ChildProgram::ReadFile(installers::Path("signed.exe"));
    Json::Value description = Describe(installer, 16384);
    // More than one fragment, and a size that is not a multiple of 16384, so the last fragment's
    // stated size exceeds what remains.
    ASSERT_GT(description["fragments"].size(), 1u);
    ASSERT_NE(installer.size() % 16384, 0u);
    // Every fragment states the nominal size.
    for (auto& fragment : description["fragments"]) fragment["size"] = 16384;
    description["verification"] = "Kestrel Test Publisher";
    Serve("a", installer, description);
    const auto reports = Run();

    EXPECT_EQ(reports.back(), "installFinished 0");
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("installer-marker.txt")), "/m\n");
    EXPECT_THAT(LogLines(), Contains("3: execute installation result : 0"));
}

TEST_F(SectionedDownload, SectionsAreCheckedAgainstTheirSha256Too) {
    AddBackupSource();
    Json::Value first = Describe("0123456789", 4, true);
    // The MD5 of the second section matches; only its SHA-256 tells it apart.
    first["fragments"][1]["sha256"] = nsUtility::BufferDigests("4568", 4, true).sha256;
    Serve("a", "0123456789", first);
    Serve("b", "0123456789", Describe("0123456789", 4, true));
    const auto reports = Run();

    // One request and three retries of 4-7 on a, then b from the start.
    EXPECT_THAT(RangesAsked("a"), ElementsAre("0-3", "4-7", "4-7", "4-7", "4-7"));
    EXPECT_THAT(RangesAsked("b"), ElementsAre("0-3", "4-7", "8-9"));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    // When SHA-256 refuses a section, the stdout line adds the section's SHA-256 and the
    // description's.
    EXPECT_THAT(m_out, HasSubstr("meta file hash:" + nsUtility::BufferMd5("4567", 4) +
                                 " section sha256:" + nsUtility::BufferDigests("4567", 4, true).sha256 +
                                 " meta file sha256:" + first["fragments"][1]["sha256"].asString() + "\n"));
}

TEST_F(SectionedDownload, APinnedListRefusesAnotherPublisherThatTheDescriptionAccepts) {
    m_settings.isUpdater = false;
    ASSERT_TRUE(os::Registry::Default().WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version",
                                                    L"3.2.0.5"));
    // The pinned publisher list outranks a description that accepts any publisher.
    m_trust.acceptedPublishers = "Kestrel Test Publisher";
    const std::string other = ChildProgram::ReadFile(installers::Path("other-publisher.exe"));
    Json::Value description = Describe(other, 16384, true);
    description["verification"] = "ALL_PUBLISHER";
    Serve("a", other, description);
    const auto reports = Run();

    EXPECT_EQ(reports.back(), "installFinished -4");
    EXPECT_EQ(m_state, ManagerState::Stopped);
    // The refused installer was never run, so no marker exists.
    EXPECT_FALSE(std::filesystem::exists(WorkFile("installer-marker.txt")));
    const auto lines = LogLines();
    EXPECT_THAT(lines, Contains("5: publisher check by the pinned list: Kestrel Test Publisher"));
    EXPECT_THAT(lines, Contains("3: check installation sign fail"));
}

// The signed installer with its certificate table moved over the sections and a newer version stamped
// into the bytes the loader maps: its digest, signature, publisher, size and hashes all match, and the
// version check passes, so only the table's place can refuse it.
TEST_F(SectionedDownload, AnInstallerWithItsCertificateTableOverTheSectionsNeverRuns) {
    m_settings.isUpdater = false;
    ASSERT_TRUE(os::Registry::Default().WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version",
                                                    L"3.2.0.5"));
    m_trust.acceptedPublishers = "Kestrel Test Publisher";
    const std::string forged =
        forgeries::MoveTableOverSections(ChildProgram::ReadFile(installers::Path("signed.exe")));
    Json::Value description = Describe(forged, 16384, true);
    description["verification"] = "Kestrel Test Publisher";
    Serve("a", forged, description);
    const auto reports = Run();

    EXPECT_EQ(reports.back(), "installFinished -4");
    EXPECT_EQ(m_state, ManagerState::Stopped);
    EXPECT_FALSE(std::filesystem::exists(WorkFile("installer-marker.txt")));
    const auto lines = LogLines();
    // The version check passed, so it is not what refused the installer.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("check setupPackage version fail"))));
    // The place of the certificate table is logged at level 7 before the sign check fails.
    EXPECT_THAT(lines,
                Contains("7: signature not trusted: the certificate table starts before the end of the "
                         "section data"));
    EXPECT_THAT(lines, Contains("3: check installation sign fail"));
    EXPECT_THAT(lines, Not(Contains("5: start execute installation")));
}

// One way to cut a section attempt short, plus the stalled section and the range as logged.
struct SlowSourceCase {
    const char* name;
    // Applied through SetSectionLimits before the run.
    UpgraderSettings::SectionLimits limits;
    int64_t stalledSection;  // its first byte
    const char* range;       // as the retry log line names it
};

class SlowSource : public SectionedDownload, public testing::WithParamInterface<SlowSourceCase> {};

// A section of the first source stalls half-way for longer than the test runs; each attempt must end at
// the rate window or the deadline, and the budget then moves the download to the next source. The first
// section is held to the same window as the others. (The stalled requests are journaled only when the
// server gives up on them, so the test counts the retries in the log.)
TEST_P(SlowSource, FailsOverWithinTheWindow) {
    // SetSectionLimits returns whether it took the limits.
    ASSERT_TRUE(m_settings.SetSectionLimits(GetParam().limits));
    AddBackupSource();
    Serve("a", "0123456789", Describe("0123456789", 4));
    Serve("b", "0123456789", Describe("0123456789", 4));
    // Corrupt if it ever arrived.
    Fault("a", {.corruptAt = GetParam().stalledSection, .stallMs = 60000});
    const auto started = std::chrono::steady_clock::now();
    const auto reports = Run();
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_THAT(RangesAsked("b"), ElementsAre("0-3", "4-7", "8-9"));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    // Four attempts of about a second each; a single stall that was waited out would take a minute.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    const auto lines = LogLines();
    // Three retries of the stalled range, then the budget is spent.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("5: Retry download... ") + GetParam().range + " due to download error"),
              3);
    EXPECT_THAT(lines, Contains(HasSubstr("3: Retry too many times_download section failed [4]")));
}

// At least 1024 bytes a second over a 1 s window: a stalled request falls below it within about a
// second.
constexpr UpgraderSettings::SectionLimits kRateWindow{.minBytesPerSecond = 1024, .lowSpeedSeconds = 1};
// A rate floor that no stall can breach within a 60 s window, so the 1 s deadline is what ends
// each attempt.
constexpr UpgraderSettings::SectionLimits kDeadline{
    .minBytesPerSecond = 1, .lowSpeedSeconds = 60, .deadlineSeconds = 1};

INSTANTIATE_TEST_SUITE_P(
    Limits, SlowSource,
    testing::Values(SlowSourceCase{"BelowTheMinimumRate", kRateWindow, 4, "4 - 7"},
                    SlowSourceCase{"PastTheDeadline", kDeadline, 4, "4 - 7"},
                    SlowSourceCase{"FirstSectionBelowTheMinimumRate", kRateWindow, 0, "0 - 3"},
                    SlowSourceCase{"FirstSectionPastTheDeadline", kDeadline, 0, "0 - 3"}),
    [](const testing::TestParamInfo<SlowSourceCase>& info) { return std::string(info.param.name); });

// One disk-full case: the file size limit in force, the section it stops, and the ranges the
// server should see.
struct WriteFailureCase {
    const char* name;
    rlim_t room;        // bytes a file may hold while the section's write fails
    int64_t section;    // the first byte of that section
    const char* range;  // as the retry log line names it
    std::vector<std::string> asked;
    // The section asked for while the failed one was written, withdrawn when the write failed; its
    // request may or may not have reached the server by then.
    const char* withdrawn;
};

class SectionWriteFailure : public SectionedDownload, public testing::WithParamInterface<WriteFailureCase> {};

// The disk refuses a verified section's bytes (a file size limit stands in for a full disk) and has room
// again when the section arrives once more: the retry is checked against the same fragment and written
// after the sections before it, and the download ends whole.
TEST_P(SectionWriteFailure, TheSameSectionIsFetchedAgainAndWritten) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    // Its bytes unchanged, the section arrives in two halves 1.5 s apart: time to make room before the
    // retry is written.
    Fault("a", {.swapFrom = GetParam().section, .swapTo = GetParam().section, .stallMs = 1500, .times = 2});
    // The log line whose appearance shows that the write failed.
    const std::string retried =
        std::string("Retry download... ") + GetParam().range + " due to download error";
    // The limit applies from the start of Run. The async task lifts it once the retry line
    // appears, or after 20 s.
    auto limit = std::make_unique<testsupport::FileSizeLimit>(GetParam().room);
    // The log mark is taken before Run, so the wait sees every line of the run.
    auto roomAgain = std::async(std::launch::async, [&limit, retried, from = Log().Count()] {
        const bool failed = Log().WaitForText(from, retried, 20000);
        limit.reset();
        return failed;
    });
    const auto reports = Run();

    EXPECT_TRUE(roomAgain.get()) << "no write failed";
    std::vector<std::string> asked = RangesAsked("a");
    // Removes the withdrawn section's request from before the retry, if the server got it.
    // Example: 0-3, 4-7, 8-9, 4-7, 8-9 becomes 0-3, 4-7, 4-7, 8-9.
    if (GetParam().withdrawn) {
        std::string failed = GetParam().range;
        // Turns "4 - 7" as the log names it into "4-7" as the server records it.
        std::erase(failed, ' ');
        const auto retry = std::find(std::find(asked.begin(), asked.end(), failed) + 1, asked.end(), failed);
        asked.erase(std::remove(asked.begin(), retry, GetParam().withdrawn), retry);
    }
    EXPECT_THAT(asked, testing::ElementsAreArray(GetParam().asked));
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    // The retried bytes were intact and only the write failed, so no refused-section line appears.
    EXPECT_THAT(m_out, Not(HasSubstr("download setup section failed")));
}

// With room 6, the first section fits, but 4-7, ending at byte 8, does not. With room 9, only 8-9,
// ending at byte 10, fails. Only a middle section has a section behind it to withdraw.
INSTANTIATE_TEST_SUITE_P(
    Disk, SectionWriteFailure,
    testing::Values(WriteFailureCase{"AMiddleSection", 6, 4, "4 - 7", {"0-3", "4-7", "4-7", "8-9"}, "8-9"},
                    WriteFailureCase{"TheLastSection", 9, 8, "8 - 9", {"0-3", "4-7", "8-9", "8-9"}, nullptr}),
    [](const testing::TestParamInfo<WriteFailureCase>& info) { return std::string(info.param.name); });

struct BadServerCase {
    const char* name;
    DevPackageFault fault;
    const char* retried;
};

class BadServer : public SectionedDownload, public testing::WithParamInterface<BadServerCase> {};

// Each fault spoils one response once; the section is asked for again and the download ends whole.
TEST_P(BadServer, ASectionThatIsNotWhatWasAskedIsRetried) {
    Serve("a", "0123456789", Describe("0123456789", 4));
    Fault("a", GetParam().fault);
    const auto reports = Run();
    EXPECT_EQ(ChildProgram::ReadFile(WorkFile("NewUpgrader.zip")), "0123456789");
    EXPECT_THAT(reports, Contains("downloadFinished 0"));
    EXPECT_THAT(LogLines(), Contains(std::string("5: Retry download... ") + GetParam().retried +
                                     " due to download error"));
}

// A body longer than asked, a body that never ends, a body cut short, and a 500 on the first
// request each lead to a retry of the range they hit.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadServer,
    testing::Values(
        BadServerCase{"MoreBytesThanAsked", {.corruptAt = 4, .extraBytes = 3, .times = 1}, "4 - 7"},
        BadServerCase{"EndlessBody", {.corruptAt = 4, .endless = true, .times = 1}, "4 - 7"},
        BadServerCase{"TruncatedBody", {.corruptAt = 4, .truncate = true, .times = 1}, "4 - 7"},
        BadServerCase{"ServerError", {.status = 500, .times = 1}, "0 - 3"}),
    [](const testing::TestParamInfo<BadServerCase>& info) { return std::string(info.param.name); });

struct BadDescriptionCase {
    const char* name;
    const char* change;  // JSON members merged into a good description of 10 bytes in fragments of 4
    const char* logLine;
    const char* lastReport;
};

class BadDescription : public SectionedDownload, public testing::WithParamInterface<BadDescriptionCase> {};

// Each description is refused before any byte range is asked for.
TEST_P(BadDescription, EndsAsAFailedAttemptWithItsLogLine) {
    Json::Value description = Describe("0123456789", 4);
    Json::Value change;
    std::istringstream changeText(GetParam().change);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), changeText, &change, &errors)) << errors;
    // The change's top-level members replace the description's.
    for (const auto& name : change.getMemberNames()) description[name] = change[name];
    Serve("a", "0123456789", description);
    const auto reports = Run();

    EXPECT_THAT(RangesAsked("a"), ElementsAre());
    EXPECT_EQ(reports.back(), GetParam().lastReport);
    EXPECT_THAT(LogLines(), Contains(HasSubstr(GetParam().logLine)));
    EXPECT_EQ(m_state, ManagerState::Stopped);
}

// Size problems end with install code -4, and fragment problems end with -1. Worked: totalSize 14
// in sections of 4 needs 4 sections but only 3 fragments are given, and totalSize 6 needs 2. With
// 10 bytes the last section holds 2, so a last fragment of 5 or 1 is refused, as is a middle
// fragment of 2 against its section of 4.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, BadDescription,
    testing::Values(
        BadDescriptionCase{"ZeroSize", R"({"totalSize":0})", "3: Total size is null.", "installFinished -4"},
        BadDescriptionCase{"NegativeSize", R"({"totalSize":-10})", "3: Total size is null.",
                           "installFinished -4"},
        BadDescriptionCase{"SizeBeyondThirtyTwoBits", R"({"totalSize":9000000000})", "3: Total size is null.",
                           "installFinished -4"},
        BadDescriptionCase{"NoFragments", R"({"fragments":[]})", "no fragments", "installFinished -1"},
        BadDescriptionCase{"FragmentsShortOfTheSize", R"({"totalSize":14})", "3 fragments for 4 sections",
                           "installFinished -1"},
        BadDescriptionCase{"FragmentsBeyondTheSize", R"({"totalSize":6})", "3 fragments for 2 sections",
                           "installFinished -1"},
        BadDescriptionCase{
            "ZeroFragmentSize",
            R"({"fragments":[{"index":1,"size":0,"hash":"0123456789abcdef0123456789abcdef"}]})",
            "fragment size 0 out of range", "installFinished -1"},
        BadDescriptionCase{
            "EnormousFragment",
            R"({"fragments":[{"index":1,"size":2000000000,"hash":"0123456789abcdef0123456789abcdef"}]})",
            "fragment size 2000000000 out of range", "installFinished -1"},
        BadDescriptionCase{
            "MalformedHash",
            R"({"fragments":[{"index":1,"size":4,"hash":"01234"},{"index":2,"size":4,"hash":"x"},
                                             {"index":3,"size":2,"hash":"y"}]})",
            "fragment 1 hash is not an MD5 digest", "installFinished -1"},
        BadDescriptionCase{
            "MalformedSectionSha256",
            R"({"fragments":[{"index":1,"size":4,"hash":"0123456789abcdef0123456789abcdef","sha256":"0a1b"},
                             {"index":2,"size":4,"hash":"0123456789abcdef0123456789abcdef"},
                             {"index":3,"size":2,"hash":"0123456789abcdef0123456789abcdef"}]})",
            "3: download description refused: fragment 1 sha256 is not a SHA-256 digest",
            "installFinished -1"},
        BadDescriptionCase{"LastFragmentBeyondTheNominalSize",
                           R"({"fragments":[{"index":1,"size":4,"hash":"0123456789abcdef0123456789abcdef"},
                             {"index":2,"size":4,"hash":"0123456789abcdef0123456789abcdef"},
                             {"index":3,"size":5,"hash":"0123456789abcdef0123456789abcdef"}]})",
                           "3: download description refused: fragment 3 has size 5, its section 2",
                           "installFinished -1"},
        BadDescriptionCase{"LastFragmentShorterThanItsSection",
                           R"({"fragments":[{"index":1,"size":4,"hash":"0123456789abcdef0123456789abcdef"},
                             {"index":2,"size":4,"hash":"0123456789abcdef0123456789abcdef"},
                             {"index":3,"size":1,"hash":"0123456789abcdef0123456789abcdef"}]})",
                           "3: download description refused: fragment 3 has size 1, its section 2",
                           "installFinished -1"},
        BadDescriptionCase{"MiddleFragmentShort",
                           R"({"fragments":[{"index":1,"size":4,"hash":"0123456789abcdef0123456789abcdef"},
                             {"index":2,"size":2,"hash":"0123456789abcdef0123456789abcdef"},
                             {"index":3,"size":2,"hash":"0123456789abcdef0123456789abcdef"}]})",
                           "3: download description refused: fragment 2 has size 2, its section 4",
                           "installFinished -1"},
        BadDescriptionCase{"MalformedWholeFileSha256", R"({"sha256":"0123456789abcdef0123456789abcdef"})",
                           "3: download description refused: sha256 is not a SHA-256 digest",
                           "installFinished -1"}),
    [](const testing::TestParamInfo<BadDescriptionCase>& info) { return std::string(info.param.name); });

// The owner a download reports to, standing in for the manager: it records the events and asks for the
// next section after each one written or to be retried.
class SectionOwner : public ISectionEvents {
public:
    void OnSectionRefused(const Section& section, const std::string&, const nsUtility::Digests&) override {
        Record("refused " + std::to_string(section.index));
    }
    // Once every section is written the run ends; otherwise the owner asks for the next section
    // itself, as the manager would.
    void OnSectionWritten(const Section& section, bool complete) override {
        if (onWritten) onWritten(section);
        Record("written " + std::to_string(section.index));
        if (complete) {
            m_ended.set_value();
        } else {
            download->SendNext(nullptr);
        }
    }
    // A retry is asked for by the owner; any other failure ends the run.
    void OnSectionFailed(const Section& section, SectionFailure failure, int, const std::string&) override {
        Record((failure == SectionFailure::kRetrying ? "retrying " : "failed ") +
               std::to_string(section.index));
        if (failure == SectionFailure::kRetrying) {
            // Runs before the retry is sent, so a test can make room first.
            if (onRetrying) onRetrying();
            download->SendNext(nullptr);
        } else {
            m_ended.set_value();
        }
    }
    // Waits up to 30 s for a completed write or a final failure.
    bool WaitForEnd() {
        return m_endedFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    // Returns a copy taken under the lock, because events may be recorded from other threads.
    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Set by the fixture before the first SendNext.
    Download* download = nullptr;
    std::function<void(const Section&)> onWritten;
    std::function<void()> onRetrying;

private:
    void Record(const std::string& event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    // Set once, when the run ends.
    std::promise<void> m_ended;
    std::future<void> m_endedFuture = m_ended.get_future();
};

// A download of package "a" ("0123456789" in sections of 4) straight through SectionedDownload.
class PipelinedSections : public SectionedDownload {
protected:
    void SetUp() override {
        SectionedDownload::SetUp();
        Serve("a", "0123456789", Describe("0123456789", 4));
        ASSERT_TRUE(m_client.Init());
        m_owner.download = &m_download;
        // Fragments carry the MD5 of each part and all state size 4; the last is taken as its
        // 2-byte remainder.
        std::vector<std::shared_ptr<UpdateFragment>> fragments;
        for (const std::string part : {"0123", "4567", "89"}) {
            auto fragment = std::make_shared<UpdateFragment>();
            fragment->index = static_cast<int32_t>(fragments.size()) + 1;
            fragment->hash = nsUtility::BufferMd5(part.data(), part.size());
            fragment->size = 4;
            fragments.push_back(fragment);
        }
        // Plans 10 bytes in sections of 4 into m_staged. The failure test shows the partial file
        // kept beside it with a ".tmp" suffix.
        m_download.Plan(m_server->BaseUrl() + "/package/a.bin", m_staged, 10, 4, fragments, {});
    }
    void TearDown() override {
        // Cancels before the client is shut down, so no request is left to call back into it.
        m_download.Cancel();
        m_client.Uninit();
        SectionedDownload::TearDown();
    }

    HttpClient m_client{nullptr, nullptr};
    SectionOwner m_owner;
    // Declared after the client and owner it refers to, so it is built after them and destroyed
    // first.
    Download m_download{m_client, m_owner};
    // m_folder belongs to the base fixture and is already built.
    std::string m_staged = m_folder / "a.bin.unverified";
};

TEST_F(PipelinedSections, TheNextSectionIsAskedForWhileTheOneBeforeIsWritten) {
    std::atomic<bool> askedAhead = false;
    // Holds the report of section 0 (indices start at 0 here) for up to 5 s, until the server has
    // seen 4-7.
    m_owner.onWritten = [&](const Section& section) {
        if (section.index == 0) {
            askedAhead = testsupport::WaitUntil(
                [&] { return testing::Value(RangesAsked("a"), Contains("4-7")); }, std::chrono::seconds(5));
        }
    };
    m_download.SendNext(nullptr);

    ASSERT_TRUE(m_owner.WaitForEnd());
    // askedAhead is true only if the second request went out while the first section's report was
    // still running.
    EXPECT_TRUE(askedAhead) << "the second section was asked for only after the first was reported";
    EXPECT_THAT(m_owner.Events(), ElementsAre("written 0", "written 1", "written 2"));
    EXPECT_THAT(RangesAsked("a"), ElementsAre("0-3", "4-7", "8-9"));
    EXPECT_EQ(ChildProgram::ReadFile(m_staged), "0123456789");
}

// The section behind one whose write fails is withdrawn: asked for again after it, its request's end is
// neither reported nor charged to the retry budget, and the file stays in order.
TEST_F(PipelinedSections, TheSectionBehindAFailedWriteIsAskedAgainWithoutSpendingTheBudget) {
    // Section 8-9 stalls 300 ms, so it is still in flight when the write of 4-7 fails.
    Fault("a", {.swapFrom = 8, .swapTo = 8, .stallMs = 300, .times = 1});
    // A 6-byte limit: 0-3 fits and 4-7 does not.
    auto full = std::make_unique<testsupport::FileSizeLimit>(6);
    // Room comes back as soon as the retry is reported.
    m_owner.onRetrying = [&] { full.reset(); };
    m_download.SendNext(nullptr);

    ASSERT_TRUE(m_owner.WaitForEnd());
    // No event for section 2 comes before the retry: its request was withdrawn, neither reported
    // nor charged.
    EXPECT_THAT(m_owner.Events(), ElementsAre("written 0", "retrying 1", "written 1", "written 2"));
    EXPECT_EQ(ChildProgram::ReadFile(m_staged), "0123456789");
}

// A write that keeps failing spends the budget with the section behind it in flight each time: the attempt
// ends only once that request has ended, and the partial file keeps exactly the sections written before.
TEST_F(PipelinedSections, AWriteThatKeepsFailingSpendsTheBudgetAndKeepsTheSectionsBefore) {
    // The limit stays for the whole test.
    testsupport::FileSizeLimit full(6);
    m_download.SendNext(nullptr);

    ASSERT_TRUE(m_owner.WaitForEnd());
    // Three retries, then the fourth failure is final.
    EXPECT_THAT(m_owner.Events(),
                ElementsAre("written 0", "retrying 1", "retrying 1", "retrying 1", "failed 1"));
    // Only the section written before the failures stays in the partial file, and the final staged
    // name is never created.
    EXPECT_EQ(ChildProgram::ReadFile(m_staged + ".tmp"), "0123");
    EXPECT_FALSE(std::filesystem::exists(m_staged));
}

}  // namespace
