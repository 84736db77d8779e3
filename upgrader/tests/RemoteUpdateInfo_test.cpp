/*
 * Tests RemoteUpdateInfo: how it orders description sources from the settings, and how it parses a
 * JSON update description into version, hashes, release notes, filters and fragments. It also
 * covers refusing an older version, picking an update policy for an installed version, and
 * stepping through fragments. Most tests build it over the fixture's settings and an HttpClient
 * that is never initialised, then call BuildSources, Parse or DecidePolicy directly.
 * RemoteUpdateInfoLoadTest starts a DevServer, initialises the client and points the primary
 * addresses at the server, so Load fetches over HTTP. Results are checked by return value and by
 * process-log lines found after a mark taken beforehand.
 */
#include "RemoteUpdateInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DevServer.h"
#include "HttpClient.h"
#include "UpgraderSettings.h"
#include "support/UpgraderTestHost.h"

namespace {

// Three filters, the last with a type that is neither "donot" nor "recommend"; two release notes;
// and three fragments whose sizes 4 + 4 + 2 add up to totalSize 10.
const char* const kDescription =
    R"({"version":"3.2.0","minversion":"3.0.0","link":"http://x/notes","hash":"ABCDEF",
        "verification":"Pinemark Ltd;Other Ltd","releasenotes":{"en":"Fixes","ja":"修正"},
        "filter":[{"from":"1.0.0.0","to":"2.0.0.0","type":"donot"},{"from":"2.0.0.0","to":"3.1.5","type":"recommend"},
                  {"from":"0","to":"9","type":"sometimes"}],
        "totalSize":10,"fragments":[{"index":1,"hash":"h1","size":4},{"index":2,"hash":"h2","size":4},
                                    {"index":3,"hash":"h3","size":2}]})";

class RemoteUpdateInfoTest : public testing::Test {
protected:
    void SetUp() override {
        m_logStart = ProcessLog().Count();
        // Below the 3.2.0 that kDescription offers, so Parse's version gate passes unless a test
        // sets another installed version.
        m_settings.version = L"3.1.0";
    }

    // Searches only the lines logged since SetUp took its mark.
    bool Logged(const std::string& text) { return ProcessLog().WaitForText(m_logStart, text); }

    size_t m_logStart = 0;
    UpgraderSettings m_settings;
    // Never initialised in this fixture; RemoteUpdateInfoLoadTest calls Init on it.
    HttpClient m_client{nullptr, nullptr};
};

TEST_F(RemoteUpdateInfoTest, SourcesAreOrderedByDescendingSeqWithThePrimaryFirstAmongEquals) {
    struct Case {
        std::string primaryMeta;
        std::string primaryApp;
        std::string backups;
        std::vector<std::string> order;  // metaUrls, first tried first
    };
    // Given in no particular order, with seq 5, 2000 and 1000; the first case expects them sorted
    // 2000, 1000, 5.
    const std::string threeSources =
        R"([{"metaUrl":"m5","appUrl":"a5","seq":5},{"metaUrl":"m2000","appUrl":"a2000","seq":2000},
            {"metaUrl":"m1000","appUrl":"a1000","seq":1000}])";
    // Traced: the primary, which needs both its addresses, ranks after seq 2000 and before seq
    // 1000. In the malformed list, the entries kept have seq 2, a text seq counted as 1, and seq
    // 0, so they run two, text, zero. Backups given as a JSON object or as text that is not JSON
    // leave the primary as the only source.
    for (const Case& c : {
             Case{"primary", "app", threeSources, {"m2000", "primary", "m1000", "m5"}},
             Case{"primary", "", threeSources, {"m2000", "m1000", "m5"}},  // both primary addresses needed
             Case{"", "app", "", {}},
             Case{"primary", "app", "", {"primary"}},
             // Missing or negative seq, a missing or empty address: skipped; a seq that is no integer
             // counts 1.
             Case{"",
                  "",
                  R"([{"metaUrl":"no-seq","appUrl":"a"},{"metaUrl":"neg","appUrl":"a","seq":-1},
                      {"metaUrl":"","appUrl":"a","seq":3},{"appUrl":"a","seq":3},{"metaUrl":"text","appUrl":"a","seq":"x"},
                      {"metaUrl":"zero","appUrl":"a","seq":0},{"metaUrl":"two","appUrl":"a","seq":2}])",
                  {"two", "text", "zero"}},
             // A non-object ends the walk; what was taken stays.
             Case{"",
                  "",
                  R"([{"metaUrl":"m1","appUrl":"a","seq":1},"stop",{"metaUrl":"m9","appUrl":"a","seq":9}])",
                  {"m1"}},
             Case{"primary", "app", R"({"metaUrl":"m1","appUrl":"a","seq":1})", {"primary"}},
             Case{"primary", "app", "not json", {"primary"}},
         }) {
        m_settings.downloadInfoUrl = c.primaryMeta;
        m_settings.downloadUrl = c.primaryApp;
        m_settings.downloadInfoBackupUrl = c.backups;
        // A fresh object per case, so no source list carries over from the case before.
        RemoteUpdateInfo info(&m_client, m_settings);
        info.BuildSources();
        std::vector<std::string> order;
        // Sources holds pointers; only each source's metaUrl is compared.
        for (const auto& source : info.Sources()) order.push_back(source->metaUrl);
        EXPECT_EQ(order, c.order) << c.backups;
    }
}

TEST_F(RemoteUpdateInfoTest, DescriptionIsReadWhole) {
    RemoteUpdateInfo info(&m_client, m_settings);
    // Parse answers 0 on success.
    ASSERT_EQ(info.Parse(kDescription), 0);
    EXPECT_TRUE(info.IsParsed());
    EXPECT_EQ(info.Version(), "3.2.0");
    EXPECT_EQ(info.MinVersion(), "3.0.0");
    EXPECT_EQ(info.Link(), "http://x/notes");
    EXPECT_EQ(info.Hash(), "ABCDEF");
    EXPECT_EQ(info.Verification(), "Pinemark Ltd;Other Ltd");
    ASSERT_EQ(info.ReleaseNotes().size(), 2u);
    // The second release note is the one under "ja", with its text kept as UTF-8 bytes.
    EXPECT_EQ(info.ReleaseNotes().back().second, "修正");
    ASSERT_EQ(info.Filters().size(), 3u);
    EXPECT_EQ(info.Filters()[0].type, UpdatePolicy::DoNotUpdate);
    EXPECT_EQ(info.Filters()[1].type, UpdatePolicy::Recommend);
    // A type string it does not know maps to Other.
    EXPECT_EQ(info.Filters()[2].type, UpdatePolicy::Other);
    EXPECT_EQ(info.TotalSize(), 10);
    ASSERT_EQ(info.Fragments().size(), 3u);
    // Before any AdvanceFragment, the current fragment is the first one.
    EXPECT_EQ(info.CurrentFragment(), info.Fragments()[0]);
    // The success line goes on with the description text, hence the opening brace after the
    // period.
    EXPECT_TRUE(Logged("Update::ParseRemoteFile success.{"));
}

// Each body fails in one of three ways. Some fail as JSON (empty or cut off), some at the top
// level (an array or a bare string), and the rest through one member of the wrong kind: a number
// or list where a string is expected, an object where a list is, or the reverse. These members sit
// at the top level, inside a filter or fragment, or in the release notes.
TEST_F(RemoteUpdateInfoTest, DescriptionsThatDoNotParseOrHoldWrongKindsFail) {
    for (const char* body : {
             "",
             "{\"version\":",
             "[]",
             "\"3.2.0\"",
             R"({"version":3})",
             R"({"hash":["x"]})",
             R"({"version":"3.2.0","filter":{"from":"1"}})",
             R"({"version":"3.2.0","filter":["donot"]})",
             R"({"version":"3.2.0","filter":[{"from":1,"to":"2","type":"force"}]})",
             R"({"version":"3.2.0","fragments":"list"})",
             R"({"version":"3.2.0","fragments":[{"index":"1"}]})",
             R"({"version":"3.2.0","fragments":[7]})",
             R"({"version":"3.2.0","releasenotes":["x"]})",
             R"({"version":"3.2.0","releasenotes":{"en":1}})",
             R"({"version":"3.2.0","verification":true})",
             R"({"version":"3.2.0","sha256":7})",
             R"({"version":"3.2.0","fragments":[{"index":1,"hash":"h1","sha256":["x"],"size":4}]})",
         }) {
        // A mark per body, so each log search sees only that body's lines.
        const size_t mark = ProcessLog().Count();
        RemoteUpdateInfo info(&m_client, m_settings);
        EXPECT_EQ(info.Parse(body), RemoteUpdateInfo::kFailed) << body;
        EXPECT_FALSE(info.IsParsed()) << body;
        EXPECT_TRUE(ProcessLog().WaitForText(mark, "ParseRemoteFile fail.")) << body;
    }
}

TEST_F(RemoteUpdateInfoTest, Sha256MembersAreReadBesideTheHashes) {
    RemoteUpdateInfo info(&m_client, m_settings);
    ASSERT_EQ(
        info.Parse(R"({"version":"3.2.0","sha256":"AB12","fragments":[{"index":1,"hash":"h1","sha256":"cd34",
                            "size":4},{"index":2,"hash":"h2","size":4}]})"),
        0);
    EXPECT_EQ(info.Sha256(), "AB12");
    EXPECT_EQ(info.Fragments()[0]->sha256, "cd34");
    // A fragment without a sha256 member reads as empty.
    EXPECT_EQ(info.Fragments()[1]->sha256, "");
    // A later description without the member leaves none behind.
    ASSERT_EQ(info.Parse(R"({"version":"3.2.0"})"), 0);
    EXPECT_EQ(info.Sha256(), "");
}

TEST_F(RemoteUpdateInfoTest, AnOfferOfTheInstalledVersionIsLoggedAsAPossibleFreeze) {
    m_settings.version = L"3.2.0";
    RemoteUpdateInfo info(&m_client, m_settings);
    size_t mark = ProcessLog().Count();
    // Equal versions still pass the gate with 0, but the freeze warning is logged.
    EXPECT_EQ(info.Parse(R"({"version":"3.2.0"})"), 0);
    EXPECT_TRUE(ProcessLog().WaitForText(
        mark, "possible freeze: the description's version 3.2.0 is the installed version 3.2.0"));
    EXPECT_EQ(info.DecidePolicy("3.2.0"), UpdatePolicy::DoNotUpdate) << "nothing else changes";

    mark = ProcessLog().Count();
    EXPECT_EQ(info.Parse(R"({"version":"3.2.1"})"), 0);
    // Waiting for the success line first means every line of this parse is in the log before the
    // scan below.
    ASSERT_TRUE(ProcessLog().WaitForText(mark, "Update::ParseRemoteFile success."));
    for (const LogLine& line : ProcessLog().LinesFrom(mark)) {
        EXPECT_EQ(line.text.find("possible freeze"), std::string::npos) << line.text;
    }
}

TEST_F(RemoteUpdateInfoTest, LenientMembersTakeTheirDefaults) {
    RemoteUpdateInfo info(&m_client, m_settings);
    // Unlike the wrong kinds in the failing list, a string totalSize and a filter or fragment with
    // no members are accepted. They take 0, Other and size 0.
    ASSERT_EQ(info.Parse(R"({"version":"3.2.0","totalSize":"10","filter":[{}],"fragments":[{}]})"), 0);
    EXPECT_EQ(info.TotalSize(), 0);
    EXPECT_EQ(info.Filters()[0].type, UpdatePolicy::Other);
    EXPECT_EQ(info.Fragments()[0]->size, 0);
}

TEST_F(RemoteUpdateInfoTest, VersionGateRefusesOnlyAnOlderDescription) {
    struct Case {
        std::wstring installed;
        const char* offered;
        int result;
    };
    // Traced: 3.1.9 against an installed 3.2.0 is older and gets 2001. 3.2.1 against 3.2, and
    // 3.2.0 against 3.1.0, are newer and get 0. An empty installed version lets the offer through,
    // and an empty offer against installed 4 is refused.
    for (const Case& c : {Case{L"3.2.0", "3.1.9", 2001}, Case{L"3.2", "3.2.1", 0}, Case{L"3.1.0", "3.2.0", 0},
                          Case{L"", "0.1", 0}, Case{L"4", "", 2001}}) {
        m_settings.version = c.installed;
        RemoteUpdateInfo info(&m_client, m_settings);
        const size_t mark = ProcessLog().Count();
        // The description holds only the offered version, which may be empty.
        EXPECT_EQ(info.Parse(std::string(R"({"version":")") + c.offered + "\"}"), c.result) << c.offered;
        if (c.result != 0) {
            EXPECT_FALSE(info.IsParsed());
            EXPECT_EQ(info.Version(), c.offered);  // what was read stays read
            // The installed version is turned into bytes one character at a time, which gives the
            // same text for these ASCII versions.
            EXPECT_TRUE(
                ProcessLog().WaitForText(mark, "download meta file failed velmo version :" +
                                                   std::string(c.installed.begin(), c.installed.end()) +
                                                   " download version:" + c.offered));
        }
    }
}

TEST_F(RemoteUpdateInfoTest, PolicyComesFromTheFirstFilterThatStrictlyEnclosesTheInstalledVersion) {
    struct Case {
        const char* description;
        const char* local;
        UpdatePolicy policy;
    };
    const char* donot = R"({"version":"3.0.0","filter":[{"from":"1.0.0.0","to":"2.0.0.0","type":"donot"},
                                                        {"from":"1.5","to":"2.5","type":"recommend"}]})";
    for (const Case& c : {
             // Traced from the cases: a local version equal byte for byte to the offer gives
             // DoNotUpdate. Otherwise, the first filter with from < local < to gives its type, and
             // no enclosing filter gives Force. Local 1.0 against an empty offer gives
             // DoNotUpdate.
             Case{donot, "3.0.0", UpdatePolicy::DoNotUpdate},  // the offered version itself
             Case{donot, "1.0.0.0", UpdatePolicy::Force},      // bounds are exclusive
             Case{donot, "2.0.0.0", UpdatePolicy::Recommend},  // only the second filter encloses it
             Case{donot, "1.2", UpdatePolicy::DoNotUpdate},
             Case{donot, "1.7", UpdatePolicy::DoNotUpdate},  // the first enclosing filter wins
             Case{R"({"version":"3.0.0"})", "2.9", UpdatePolicy::Force},
             Case{R"({"version":"3.0.0"})", "3.0.0.0", UpdatePolicy::Force},  // equal only when byte for byte
             Case{R"({"version":""})", "1.0", UpdatePolicy::DoNotUpdate},
             Case{R"({"version":"3.0.0","filter":[{"from":"1","to":"3","type":"other"}]})", "2",
                  UpdatePolicy::Other},
         }) {
        // An empty installed version lets every description here past Parse's gate, as the gate
        // test's case with an empty installed version shows.
        m_settings.version = L"";
        RemoteUpdateInfo info(&m_client, m_settings);
        ASSERT_EQ(info.Parse(c.description), 0) << c.description;
        EXPECT_EQ(info.DecidePolicy(c.local), c.policy) << c.local << " against " << c.description;
    }
}

TEST_F(RemoteUpdateInfoTest, AdvanceFragmentMovesToTheFirstFragmentNotDone) {
    RemoteUpdateInfo info(&m_client, m_settings);
    // Before any Parse there is no fragment to move to.
    EXPECT_EQ(info.AdvanceFragment(), nullptr) << "no fragments";
    ASSERT_EQ(info.Parse(kDescription), 0);
    const auto& fragments = info.Fragments();
    // Each call marks the current fragment done and returns the next one not done. After the third
    // fragment it returns nullptr, and it marks that fragment done too.
    EXPECT_EQ(info.AdvanceFragment(), fragments[1]);
    EXPECT_TRUE(fragments[0]->done);
    EXPECT_EQ(info.AdvanceFragment(), fragments[2]);
    EXPECT_EQ(info.AdvanceFragment(), nullptr);
    EXPECT_TRUE(fragments[2]->done);
    EXPECT_EQ(info.AdvanceFragment(), nullptr) << "stays empty";
}

class RemoteUpdateInfoLoadTest : public RemoteUpdateInfoTest {
protected:
    void SetUp() override {
        RemoteUpdateInfoTest::SetUp();
        ASSERT_TRUE(m_server.Start());
        // The server answers /update/main with kDescription.
        m_server.State().UpdateDescriptions().Set("main", kDescription);
        // Only after Init can Load use m_client; the base fixture leaves it idle.
        ASSERT_TRUE(m_client.Init());
        m_settings.downloadInfoUrl = m_server.BaseUrl() + "/update/main";
        m_settings.downloadUrl = m_server.BaseUrl() + "/package/main";
    }

    DevServer m_server{""};
};

TEST_F(RemoteUpdateInfoLoadTest, LoadFetchesTheCurrentSourceAndNamesItInTheLog) {
    RemoteUpdateInfo info(&m_client, m_settings);
    // Without BuildSources, Load still fetches the primary description address.
    ASSERT_EQ(info.Load(), 0);
    EXPECT_EQ(info.Version(), "3.2.0");
    EXPECT_EQ(info.SourceIndex(), 0) << "Load never moves the source index";
    EXPECT_TRUE(Logged("getRemoteFile try backup ver url " + m_settings.downloadInfoUrl));
    // Both the attempt and its success name the address fetched.
    EXPECT_TRUE(Logged("getRemoteFile try backup ver url success " + m_settings.downloadInfoUrl));
}

TEST_F(RemoteUpdateInfoLoadTest, ServerFaultsAndSourcesUsedUpFailWithTheirLogLine) {
    struct Case {
        const char* name;
        DevUpdateFault fault;
        int sourceIndex;
        int result;
        std::string line;
    };
    const std::string url = m_server.BaseUrl() + "/update/main";
    for (const Case& c : {
             // The status faults fail with the request status and URL in the log, while bad JSON
             // and wrong kinds fail in Parse. A 300 ms delay still loads. Index 1 is past the only
             // source, so Load fails with the no-backup line.
             Case{"status 503", {.status = 503}, 0, 2001, "getRemoteFile fail. rqStatus: 3 url: " + url},
             Case{"status 404", {.status = 404}, 0, 2001, "getRemoteFile fail. rqStatus: 12 url: " + url},
             Case{"bad JSON", {.badJson = true}, 0, 2001, "ParseRemoteFile fail."},
             Case{"wrong kinds", {.wrongKinds = true}, 0, 2001, "ParseRemoteFile fail."},
             Case{"slow but whole", {.delayMs = 300}, 0, 0, "Update::ParseRemoteFile success."},
             Case{"no source left", {}, 1, 2001, "no backup can use"},
         }) {
        // Each case replaces the description's fault; the last case sets an empty one.
        m_server.State().UpdateDescriptions().SetFault("main", c.fault);
        const size_t mark = ProcessLog().Count();
        RemoteUpdateInfo info(&m_client, m_settings);
        // With no backups configured, BuildSources yields the primary alone, so index 1 lies past
        // the end.
        info.BuildSources();
        info.SetSourceIndex(c.sourceIndex);
        EXPECT_EQ(info.Load(), c.result) << c.name;
        EXPECT_TRUE(ProcessLog().WaitForText(mark, c.line)) << c.name;
    }
}

TEST_F(RemoteUpdateInfoLoadTest, AClientNotInitialisedAnswersMinusOne) {
    HttpClient idle(nullptr, nullptr);
    RemoteUpdateInfo info(&idle, m_settings);
    // Load refuses with kClientNotInitialized when its client was never initialised.
    EXPECT_EQ(info.Load(), RemoteUpdateInfo::kClientNotInitialized);
    EXPECT_TRUE(Logged("RemoteUpdateInfo::Load return"));
}

}  // namespace
