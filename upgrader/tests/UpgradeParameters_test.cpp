/*
 * Tests how UpgradeParameters turns JSON text or a file named on the command line into upgrade
 * settings. FromText fills each field only when its key holds a value of the expected kind.
 * Otherwise the field keeps its default, and any text that is not a JSON object leaves every field
 * at its default. FromCommandLine reads the file named by its first argument, deletes it after
 * reading and then parses its text.
 */
#include "UpgradeParameters.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

// These are the defaults: isUpdater false, brand "unknown", lang 0 and every other string empty.
// `what` is added to each failure message so a looped input shows which case failed.
void ExpectDefaults(const UpgradeParameters& p, const std::string& what) {
    EXPECT_FALSE(p.isUpdater) << what;
    EXPECT_EQ(p.brand, L"unknown") << what;
    EXPECT_EQ(p.lang, 0) << what;
    EXPECT_TRUE(p.path.empty() && p.proxyServer.empty() && p.proxyId.empty() && p.proxyPass.empty()) << what;
    EXPECT_TRUE(p.downloadInfoUrl.empty() && p.downloadInfoBackupUrl.empty() && p.downloadUrl.empty())
        << what;
    EXPECT_TRUE(p.version.empty()) << what;
}

TEST(UpgradeParameters, EveryKeyIsTakenWithItsType) {
    // The backup list is stored re-serialised, so its keys come out sorted (appUrl before metaUrl)
    // rather than in input order.
    const auto p = UpgradeParameters::FromText(R"({
        "isUpdater": true, "brand": "acme", "lang": 3, "path": "/dump", "proxyserver": "proxy:3128",
        "proxyid": "u", "proxypass": "p", "downloadinfourl": "http://a/d", "downloadUrl": "http://a/p",
        "version": "3.1.0", "downloadinfobackupurl": [ {"metaUrl": "http://b/d", "appUrl": "http://b/p", "seq": 5} ]})");
    EXPECT_TRUE(p.isUpdater);
    EXPECT_EQ(p.brand, L"acme");
    EXPECT_EQ(p.lang, 3);
    EXPECT_EQ(p.path, L"/dump");
    EXPECT_EQ(p.proxyServer, L"proxy:3128");
    EXPECT_EQ(p.proxyId, L"u");
    EXPECT_EQ(p.proxyPass, L"p");
    EXPECT_EQ(p.downloadInfoUrl, L"http://a/d");
    EXPECT_EQ(p.downloadUrl, L"http://a/p");
    EXPECT_EQ(p.version, L"3.1.0");
    // Kept as compact JSON text.
    EXPECT_EQ(p.downloadInfoBackupUrl, LR"([{"appUrl":"http://b/p","metaUrl":"http://b/d","seq":5}])");
}

TEST(UpgradeParameters, BadFilesAndWrongKindsGiveTheDefaults) {
    for (const char* text : {
             "",
             "not json",
             "[1,2,3]",
             "\"text\"",
             "42",
             "{\"brand\": \"cut",
             R"({"isUpdater": "true", "brand": 5, "lang": "3", "path": [], "proxyserver": {}, "proxyid": null,
                 "proxypass": false, "downloadinfourl": 1, "downloadinfobackupurl": [], "downloadUrl": 2.5,
                 "version": 3.1})",
             R"({"lang": 3000000000, "downloadinfobackupurl": "[{\"metaUrl\":\"x\"}]"})",
             R"({"lang": 1.5, "downloadinfobackupurl": {"metaUrl": "x"}})",
         }) {
        ExpectDefaults(UpgradeParameters::FromText(text), text);
    }
}

TEST(UpgradeParameters, TheFileIsDeletedOnceReadWhetherOrNotItParses) {
    TempFolder folder;
    // Larger than two read blocks, so the text is put together from several reads.
    const std::string longVersion(9000, '7');
    struct Case {
        std::string text;
        std::wstring brand;
    };
    for (const Case& c : {Case{R"({"brand":"acme","version":")" + longVersion + "\"}", L"acme"},
                          Case{"[1,2]", L"unknown"}, Case{"{broken", L"unknown"}}) {
        const std::string file = folder / "parameters.json";
        std::ofstream(file, std::ios::binary) << c.text;
        const auto p = UpgradeParameters::FromCommandLine({file});
        EXPECT_EQ(p.brand, c.brand) << c.text.substr(0, 20);
        EXPECT_FALSE(std::filesystem::exists(file)) << c.text.substr(0, 20);
        if (c.brand == L"acme") {
            // The full 9000-character length shows the text from separate reads is joined with
            // nothing lost.
            EXPECT_EQ(p.version.size(), longVersion.size());
        }
    }
}

TEST(UpgradeParameters, NoArgumentOrNoReadableFileGivesDefaultsAndDeletesNothing) {
    TempFolder folder;
    const std::string dir = folder / "a-folder";
    std::filesystem::create_directory(dir);
    ExpectDefaults(UpgradeParameters::FromCommandLine({}), "no argument");
    ExpectDefaults(UpgradeParameters::FromCommandLine({folder / "missing.json"}), "missing");
    ExpectDefaults(UpgradeParameters::FromCommandLine({dir}), "a folder");
    // The folder still exists, so a path that cannot be read as a file is left undeleted.
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

}  // namespace
