/*
 * Tests that SkeinEnv::Init chooses the server addresses from the server type of an Environment.
 * Base URLs set later in SkeinConfiguration override those addresses at each getter call. TearDown
 * clears both overrides, because the configuration store is shared by the whole process.
 */
#include "SkeinEnv.h"

#include <gtest/gtest.h>

#include "SkeinConfiguration.h"

namespace {

class SkeinEnvTest : public ::testing::Test {
protected:
    void TearDown() override {
        SkeinConfiguration::SetServerBaseUrl("");
        SkeinConfiguration::SetStorageBaseUrl("");
    }

    // Each call re-initialises the process-wide g_serverHost, so a test can switch server types in
    // turn.
    static void UseServer(Skein::Server server) {
        Environment environment;
        environment.server = server;
        environment.ready = 1;
        EXPECT_TRUE(SkeinEnv::Init(environment));
    }
};

TEST_F(SkeinEnvTest, AddressesFollowTheServerType) {
    UseServer(Skein::Server::Production);
    const std::string production = SkeinEnv::g_serverHost.GetCommandUrl();
    EXPECT_EQ(production.rfind("https://", 0), 0u);
    EXPECT_EQ(SkeinEnv::g_serverHost.GetStorageServer().rfind("https://", 0), 0u);

    UseServer(Skein::Server::Staging);
    EXPECT_NE(SkeinEnv::g_serverHost.GetCommandUrl(), production);

    UseServer(Skein::Server::Local);
    EXPECT_EQ(SkeinEnv::g_serverHost.GetCommandUrl(), "http://127.0.0.1:8080/skein/v1/command");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetFeedbackUrl(), "http://127.0.0.1:8080/skein/v1/feedback");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetStorageServer(), "http://127.0.0.1:8080");

    // NotSet gives no addresses at all: every getter returns an empty string.
    UseServer(Skein::Server::NotSet);
    EXPECT_EQ(SkeinEnv::g_serverHost.GetCommandUrl(), "");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetFeedbackUrl(), "");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetStorageServer(), "");
}

TEST_F(SkeinEnvTest, SettingsOverrideTheBaseAddresses) {
    UseServer(Skein::Server::Production);
    SkeinConfiguration::SetServerBaseUrl("http://127.0.0.1:4711/");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetCommandUrl(), "http://127.0.0.1:4711/skein/v1/command");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetFeedbackUrl(), "http://127.0.0.1:4711/skein/v1/feedback");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetStorageServer(), "http://127.0.0.1:4711");

    // A storage base URL replaces only the storage server; the command URL still comes from the
    // server base URL.
    SkeinConfiguration::SetStorageBaseUrl("http://127.0.0.1:4712/logs");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetStorageServer(), "http://127.0.0.1:4712/logs");
    EXPECT_EQ(SkeinEnv::g_serverHost.GetCommandUrl(), "http://127.0.0.1:4711/skein/v1/command");
}

}  // namespace
