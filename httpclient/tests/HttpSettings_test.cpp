/*
 * Tests that HttpClient's static setters and HttpSettings share one store. Apply and Update are
 * all-or-nothing. The fixture gives each test a temporary folder for CA files and resets the
 * settings afterwards.
 */
#include "HttpSettings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "HttpClient.h"
#include "TestServers.h"

namespace {

class HttpSettingsTest : public ::testing::Test {
protected:
    void TearDown() override { HttpSettings::Reset(); }
    testsupport::TempFolder m_dir;
};

// The client's static setters are one more way into the same settings: each changes its own value only,
// and keeps working after the CA file accepted earlier has gone.
TEST_F(HttpSettingsTest, ClientSettersChangeOnlyTheirOwnValue) {
    const std::string ca = (m_dir / "ca.pem").string();
    // Apply needs the CA file only to exist and be readable; its contents are never parsed.
    WriteFile(ca, "not checked beyond being readable");
    HttpSettings::Values values;
    values.caFile = ca;
    values.retryWaitsMs = {7, 8, 9};
    ASSERT_TRUE(HttpSettings::Apply(values));
    // The CA file is deleted before the setters run. The later expectation that caFile still holds
    // this path shows the setters neither recheck nor drop it.
    std::filesystem::remove(ca);

    HttpClient::SetUserAgent("KestrelTest/2");
    HttpClient::SetLanguage("de-DE");
    HttpClient::SetProxyServer("http://proxy:3128", "user", "secret");
    // With a root path ending in '/', the cookie path is that root plus "cookie.txt".
    HttpClient::SetRootPath("/var/lib/kestrel/");

    HttpSettings::Values now = HttpSettings::Current();
    EXPECT_EQ(now.userAgent, "KestrelTest/2");
    EXPECT_EQ(now.language, "de-DE");
    EXPECT_EQ(now.proxyServer, "http://proxy:3128");
    EXPECT_EQ(now.proxyUser, "user");
    EXPECT_EQ(now.proxyPassword, "secret");
    EXPECT_EQ(HttpClient::GetCookiePath(), "/var/lib/kestrel/cookie.txt");
    EXPECT_EQ(now.caFile, ca);
    EXPECT_EQ(now.retryWaitsMs[1], 8);
}

TEST_F(HttpSettingsTest, RefusedUpdateKeepsEveryValue) {
    HttpClient::SetUserAgent("KestrelTest/3");
    // The update also sets stallSeconds to 0, which is refused. The user-agent change made in the
    // same lambda is discarded with it.
    EXPECT_FALSE(HttpSettings::Update([](HttpSettings::Values& values) {
        values.userAgent = "changed";
        values.stallSeconds = 0;
    }));
    EXPECT_FALSE(HttpSettings::Update(
        [this](HttpSettings::Values& values) { values.caFile = (m_dir / "missing.pem").string(); }));
    EXPECT_EQ(HttpClient::GetUserAgent(), "KestrelTest/3");
    // 120 seconds is the default stall value, so the refused update changed nothing.
    EXPECT_EQ(HttpSettings::Current().stallSeconds, 120);
    EXPECT_TRUE(HttpSettings::Current().caFile.empty());
}

}  // namespace
