/*
 * Exercises HostSettings::Load and WriteServerAddresses against real files in a temporary folder.
 * Every load writes JSON text to settings.json and reads it back with a fixed host folder and
 * service app path, so the derived values can be compared with known strings. The cases cover four
 * things: defaults derived from that folder, refusal of missing or mistyped values with the
 * value's name in the error, merging server addresses into an existing shared configuration file
 * with owner-only permissions, and how the update parameters yield a brand, a version and a
 * parameter file text.
 */
#include "HostSettings.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <fstream>

#include "testing/TempFolder.h"

namespace {

class HostSettingsTest : public testing::Test {
protected:
    // Returns an empty optional with `error` filled when Load refuses the text. The host folder
    // "/opt/host" is the base that the expected default paths below are built on.
    std::optional<HostSettings> LoadText(const std::string& text, std::string& error) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before Load opens it.
        std::ofstream(m_dir / "settings.json") << text;
        return HostSettings::Load(m_dir / "settings.json", "/opt/host", "/opt/host/KESTREL", error);
    }

    const testsupport::TempFolder m_folder{"host-settings-test"};
    // The reference is bound after m_folder is built because members are initialised in
    // declaration order; swapping the two declarations would bind it to an unmade object.
    const std::filesystem::path& m_dir = m_folder.Path();
};

TEST_F(HostSettingsTest, DefaultsFollowTheHostFolderAndStorageSitsBelowTheServer) {
    std::string error;
    // The server address is given with a trailing slash and no serverType, so the checks below
    // show the slash being trimmed, the default type, and the storage address derived from the
    // trimmed server.
    auto settings = LoadText(R"({"userNo":"7","cookie":"KESTREL_LOC=jp1;","logDir":"/logs",
                                 "serverBaseUrl":"http://127.0.0.1:9/"})",
                             error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->skeinRootDir, "/opt/host/Skein");
    EXPECT_EQ(settings->serviceAppPath, "/opt/host/KESTREL");
    EXPECT_EQ(settings->serverType, 4);
    EXPECT_EQ(settings->serverBaseUrl, "http://127.0.0.1:9");
    EXPECT_EQ(settings->storageBaseUrl, "http://127.0.0.1:9/storage");
}

TEST_F(HostSettingsTest, MissingOrMistypedValuesAreRefusedWithTheirName) {
    // Each pair holds the input and the word the error must contain. The fourth case gives userNo
    // as a number, where a string is required. The last case cannot be parsed at all, so the error
    // names the file instead of a value.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"cookie":"c","logDir":"/l"})", "userNo"},
        {R"({"userNo":"1","logDir":"/l"})", "cookie"},
        {R"({"userNo":"1","cookie":"c"})", "logDir"},
        {R"({"userNo":1,"cookie":"c","logDir":"/l"})", "userNo"},
        {R"({"userNo":"1","cookie":"c","logDir":"/l","brand":"0"})", "brand"},
        {"not json", "settings file"},
    };
    for (const auto& [text, named] : cases) {
        // Labels any failure inside the loop with the input that caused it.
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(LoadText(text, error));
        EXPECT_NE(error.find(named), std::string::npos) << error;
    }
}

TEST_F(HostSettingsTest, ServerAddressesJoinTheSharedConfigurationPrivately) {
    const auto config = m_dir / "config";
    std::filesystem::create_directories(config);
    // The file already holds another key and an older server address, so the checks show the other
    // key kept and the address replaced.
    std::ofstream(config / "SkeinConfiguration.json")
        << R"({"brand":"Kestrel","serverBaseUrl":"https://old"})";

    HostSettings settings;
    settings.configDir = config.string();
    settings.serverBaseUrl = "http://127.0.0.1:5000";
    settings.storageBaseUrl = "http://127.0.0.1:5000/storage";
    std::string error;
    ASSERT_TRUE(settings.WriteServerAddresses(error)) << error;

    std::ifstream in(config / "SkeinConfiguration.json");
    Json::Value root;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors));
    EXPECT_EQ(root["brand"].asString(), "Kestrel");
    EXPECT_EQ(root["serverBaseUrl"].asString(), "http://127.0.0.1:5000");
    EXPECT_EQ(root["storageBaseUrl"].asString(), "http://127.0.0.1:5000/storage");
    // Masking with perms::all keeps only the permission bits, so the check requires exactly owner
    // read and write, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(config / "SkeinConfiguration.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(HostSettingsTest, UpdateRoadNamesThePipesAndTheVersionAsTheUpgraderWillReadThem) {
    struct Case {
        const char* update;
        std::string brand;
        std::optional<std::string> version;
        std::string parameterFile;  // empty: not checked
    };
    for (const Case& c : {
             // The first case shows parameters re-serialised with tabs and sorted keys. The second
             // shows that a non-string brand reads as "unknown" and a non-string version as none.
             // The third shows a rawParameters string overriding parameters and passed on
             // verbatim, even when it is not an object. The fourth shows that brand and version
             // are still read from raw JSON text. The last shows that an empty update still gives
             // "{}".
             Case{R"({"parameters":{"brand":"acme","version":"3.1.0","lang":3}})", "acme", "3.1.0",
                  "{\n\t\"brand\" : \"acme\",\n\t\"lang\" : 3,\n\t\"version\" : \"3.1.0\"\n}"},
             Case{R"({"parameters":{"brand":7,"version":3.1}})", "unknown", std::nullopt, ""},
             Case{R"({"rawParameters":"[1,2]","parameters":{"brand":"ignored"}})", "unknown", std::nullopt,
                  "[1,2]"},
             Case{R"({"rawParameters":"{\"brand\":\"raw\",\"version\":\"2.0\"}"})", "raw", "2.0", ""},
             Case{"{}", "unknown", std::nullopt, "{}"},
         }) {
        std::string error;
        auto settings = LoadText(
            std::string(R"({"userNo":"7","cookie":"c","logDir":"/logs","update":)") + c.update + "}", error);
        ASSERT_TRUE(settings) << error;
        EXPECT_EQ(settings->update.Brand(), c.brand) << c.update;
        EXPECT_EQ(settings->update.Version(), c.version) << c.update;
        // The upgrader path comes from the host folder whatever the update says.
        EXPECT_EQ(settings->update.upgraderPath, "/opt/host/Hoistwell");
        if (!c.parameterFile.empty()) {
            EXPECT_EQ(settings->update.ParameterFileText(), c.parameterFile) << c.update;
        }
    }
    std::string error;
    // An update that is not an object is refused, as is a rawParameters value that is not a
    // string.
    EXPECT_FALSE(LoadText(R"({"userNo":"7","cookie":"c","logDir":"/logs","update":[]})", error));
    EXPECT_FALSE(
        LoadText(R"({"userNo":"7","cookie":"c","logDir":"/logs","update":{"rawParameters":1}})", error));
}

}  // namespace
