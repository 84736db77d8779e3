// Runs as a host whose folder has no "Skein" folder: the controller must stay inert.

#include <gtest/gtest.h>

#include <filesystem>

#include "GetModuleDirectory.h"
#include "SkeinHelperManager.h"
#include "TestProvider.h"

namespace {

TEST(NoHelperTest, EveryCallIsANoOpWithEmptyResults) {
    controllertest::TestProvider provider;
    SkeinHelperManager& manager = SkeinHelperManager::GetIns();
    manager.SetSkeinHelperProvider(&provider);
    manager.Init();
    EXPECT_EQ(provider.Queries(), 0);
    EXPECT_FALSE(manager.HandleMQTT(L"{\"type\": 10}"));
    EXPECT_FALSE(manager.HandleGETCommand());
    EXPECT_EQ(manager.GetDeviceID(), L"");
    EXPECT_EQ(manager.GetTicketID(L"123"), L"");
    EXPECT_EQ(GetModuleDirectory(), std::filesystem::path(KESTREL_TEST_HOST_DIR).wstring());
}

}  // namespace
