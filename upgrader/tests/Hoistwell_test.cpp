// The upgrader program as the host sees it: started with a parameter file against the reference
// server, observed only through its two pipes and its exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DevServer.h"
#include "os/NamedMutex.h"
#include "support/UpgraderTestHost.h"

namespace {

// The tail of the log entry that follows the "Local AppVer … DownloadInfoUrl …" summary when the
// program declines to start; the cases append it to that summary.
const std::string kRefusal = "\nNo package to download or Upgrader is running?";

// Each test gets a running reference server that serves two descriptions: "offer" with version
// 3.2.0, newer than the 3.1.0 most cases claim, and "same", equal to it.
class HoistwellTest : public testing::Test {
protected:
    void SetUp() override {
        UseTestFolders();
        // ASSERT here stops the test when the server cannot start, before any run depends on it.
        ASSERT_TRUE(m_server.Start());
        m_server.State().UpdateDescriptions().Set("offer", R"({"version":"3.2.0","totalSize":10})");
        m_server.State().UpdateDescriptions().Set("same", R"({"version":"3.1.0"})");
    }
    // Any name forms an address, including names no description was set for, such as "missing" or
    // a 300-character one.
    std::string Url(const std::string& source) const { return m_server.BaseUrl() + "/update/" + source; }
    std::string Package() const { return m_server.BaseUrl() + "/package/demo"; }
    // A JSON array holding one backup entry that pairs a description address with the package;
    // callers splice it unquoted as the value of "downloadinfobackupurl".
    std::string Backup(const std::string& metaUrl) const {
        return R"([{"metaUrl":")" + metaUrl + R"(","appUrl":")" + Package() + R"(","seq":5}])";
    }

    DevServer m_server{""};
};

struct RefusalCase {
    const char* name;
    std::string parameters;
    // "unknown" where the parameters yield no brand string.
    std::wstring brand;            // the pipes the host opens
    std::vector<std::string> log;  // entries expected, in this order
};

// A refusal still exits with 0, removes the parameter file and sends exactly one status record,
// {-1, 0}. The expected log entries only have to appear in order, with other lines allowed between
// them: for a log A, X, B and expected A, B, next ends at 2. No "StartUpgrade" may appear.
void ExpectRefused(const UpgraderRun& run, const RefusalCase& c) {
    EXPECT_EQ(run.exitCode, 0) << c.name;
    EXPECT_TRUE(run.parameterFileGone) << c.name;
    EXPECT_EQ(run.status, (std::vector<StatusLine>{{-1, 0}})) << c.name << " - a refusal is one record";
    size_t next = 0;
    for (const auto& line : run.log) {
        if (next < c.log.size() && line.text == c.log[next]) ++next;
    }
    // The guard keeps the message from indexing past the end when every entry was found.
    EXPECT_EQ(next, c.log.size()) << c.name << ": missing \"" << (next < c.log.size() ? c.log[next] : "")
                                  << "\" in\n"
                                  << run.LogText();
    EXPECT_FALSE(run.Logged("StartUpgrade")) << c.name;
}

TEST_F(HoistwellTest, RefusalsReachTheHostAsMinusOneAndTheirLogEntry) {
    const std::wstring brand = UniqueBrand();
    // A narrow copy made char by char from the wide brand, for splicing into the JSON parameters.
    const std::string b(brand.begin(), brand.end());
    // When the brand is missing, not a string, or the file is unreadable, the host listens on
    // "unknown". The separator case expects the pipes under the brand exactly as given.
    const std::vector<RefusalCase> cases = {
        {"no brand and no sources: the pipes end in \"unknown\"",
         R"({"version":"3.0"})",
         L"unknown",
         {"Upgrader start running.", "no backup can use",
          "Local AppVer : 3.0\nDownloadInfoUrl :  ." + kRefusal}},
        {"parameter root is an array",
         "[1,2,3]",
         L"unknown",
         {"Upgrader start running.", "Local AppVer : \nDownloadInfoUrl :  ." + kRefusal}},
        {"parameter file is not JSON",
         "{\"brand\":",
         L"unknown",
         {"Local AppVer : \nDownloadInfoUrl :  ." + kRefusal}},
        {"backup list empty",
         R"({"brand":")" + b + R"(","version":"3.1.0","downloadinfobackupurl":[]})",
         brand,
         {"no backup can use", "Local AppVer : 3.1.0\nDownloadInfoUrl :  ." + kRefusal}},
        {"backup list given as a string",
         R"({"brand":")" + b + R"(","version":"3.1.0","downloadinfobackupurl":")" + Url("offer") + "\"}",
         brand,
         {"no backup can use", "Local AppVer : 3.1.0\nDownloadInfoUrl :  ." + kRefusal}},
        {"installed version is the offered one",
         R"({"brand":")" + b + R"(","version":"3.1.0","downloadinfobackupurl":)" + Backup(Url("same")) + "}",
         brand,
         {"CheckUpdate result : 1", "Local AppVer : 3.1.0\nDownloadInfoUrl :  ." + kRefusal}},
        {"keys of the wrong kinds",
         R"({"brand":7,"version":3.1,"downloadinfourl":["x"],"isUpdater":"yes"})",
         L"unknown",
         {"Local AppVer : \nDownloadInfoUrl :  ." + kRefusal}},
        {"a brand with path separators and a control character keeps to the pipe folder",
         "{\"brand\":\"../../x/\\u0001y\"}",
         L"../../x/\x01y",
         {"Upgrader start running.", "Local AppVer : \nDownloadInfoUrl :  ." + kRefusal}},
        {"updater mode without the package address",
         R"({"brand":")" + b + R"(","isUpdater":true,"downloadinfourl":")" + Url("offer") + "\"}",
         brand,
         {"Upgrader start running.", "Updater url empty!"}},
    };
    // Each case is a separate program run with its own parameters and pipes.
    for (const auto& c : cases) ExpectRefused(RunUpgrader(c.parameters, c.brand), c);
}

TEST_F(HoistwellTest, AnotherUpgraderHoldingItsMutexRefusesTheStart) {
    // The test process holds the named mutex itself, so the started program finds it taken. The
    // description still offers an update (result 3), and the refusal line then carries the primary
    // address.
    const auto held = os::NamedMutex::Create(L"Hoistwell");
    ASSERT_EQ(held.GetStatus(), os::NamedMutex::Status::Acquired);
    const std::wstring brand = UniqueBrand();
    const std::string b(brand.begin(), brand.end());
    const std::string parameters = R"({"brand":")" + b + R"(","version":"3.1.0","downloadinfourl":")" +
                                   Url("offer") + R"(","downloadUrl":")" + Package() + "\"}";
    ExpectRefused(RunUpgrader(parameters, brand),
                  {"another upgrader",
                   parameters,
                   brand,
                   {"CheckUpdate result : 3",
                    "Local AppVer : 3.1.0\nDownloadInfoUrl : " + Url("offer") + " ." + kRefusal}});
}

// Naming a primary description starts the upgrade when an update is offered, when none is (result
// 1), and when the description fails with a 503, which is logged as rqStatus 3.
TEST_F(HoistwellTest, StartsWhenOfferedOrWhenThePrimaryDescriptionIsNamed) {
    struct Case {
        const char* name;
        std::string source;
        const char* decision;  // logged before the start; empty when the description does not load
    };
    m_server.State().UpdateDescriptions().SetFault("broken", {.status = 503});
    for (const Case& c :
         {Case{"update offered", "offer", "CheckUpdate result : 3"},
          Case{"no update, but a primary description", "same", "CheckUpdate result : 1"},
          Case{"primary description unreachable", "broken", "getRemoteFile fail. rqStatus: 3"}}) {
        const std::wstring brand = UniqueBrand();
        const std::string b(brand.begin(), brand.end());
        const auto run = RunUpgrader(R"({"brand":")" + b + R"(","version":"3.1.0","downloadinfourl":")" +
                                         Url(c.source) + R"(","downloadUrl":")" + Package() + "\"}",
                                     brand);
        EXPECT_EQ(run.exitCode, 0) << c.name;
        EXPECT_TRUE(run.parameterFileGone) << c.name;
        EXPECT_TRUE(run.Logged(c.decision)) << c.name << "\n" << run.LogText();
        EXPECT_TRUE(run.Logged("StartUpgrade")) << c.name << "\n" << run.LogText();
        EXPECT_TRUE(run.Logged("install finished .")) << c.name << "\n" << run.LogText();
        // ASSERT inside the loop ends the test at the first case that sends no status record.
        ASSERT_FALSE(run.status.empty()) << c.name;
    }
}

// The mutex is held and the description does not exist, yet updater mode still starts.
TEST_F(HoistwellTest, UpdaterModeAsksNeitherForAnUpdateNorForAnotherUpgrader) {
    const auto held = os::NamedMutex::Create(L"Hoistwell");
    const std::wstring brand = UniqueBrand();
    const std::string b(brand.begin(), brand.end());
    const auto run = RunUpgrader(R"({"brand":")" + b + R"(","isUpdater":true,"downloadinfourl":")" +
                                     Url("missing") + R"(","downloadUrl":")" + Package() + "\"}",
                                 brand);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(run.Logged("StartUpgrade")) << run.LogText();
    // Only lines before the first "StartUpgrade" are checked; fetches after the start are allowed.
    for (const auto& line : run.log) {
        if (line.text == "StartUpgrade") break;
        EXPECT_EQ(line.text.find("getRemoteFile"), std::string::npos)
            << "fetched before the start: " << line.text;
        EXPECT_EQ(line.text.find("CheckUpdate"), std::string::npos) << line.text;
    }
}

TEST_F(HoistwellTest, AHostWithoutTheLogPipeStillLearnsTheOutcome) {
    // Absent means no host ever opens the log pipe; with "{}" as parameters the run is a refusal,
    // so the one status record is {-1, 0}.
    for (const LogHost host : {LogHost::Absent, LogHost::Leaves}) {
        const auto started = std::chrono::steady_clock::now();
        const auto run = RunUpgrader("{}", L"unknown", host);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.log.empty());
        EXPECT_EQ(run.status, (std::vector<StatusLine>{{-1, 0}}));
        if (host == LogHost::Absent) {
            // The status pipe appears only after the log pipe's connect window has passed.
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
        }
    }
}

TEST_F(HoistwellTest, ALongLogLineArrivesCutTo255Characters) {
    const std::wstring brand = UniqueBrand();
    const std::string b(brand.begin(), brand.end());
    // The logged prefix, "getRemoteFile try backup ver url ", is 33 characters, so the
    // 300-character name alone carries the line past 255.
    const std::string longUrl = Url(std::string(300, 'x'));
    const auto run = RunUpgrader(
        R"({"brand":")" + b + R"(","version":"3.1.0","downloadinfobackupurl":)" + Backup(longUrl) + "}",
        brand);
    const std::string full = "getRemoteFile try backup ver url " + longUrl;
    bool found = false;
    // Any one line equal to the first 255 characters of the full text is enough.
    for (const auto& line : run.log) found = found || line.text == full.substr(0, 255);
    EXPECT_TRUE(found) << run.LogText();
    EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
