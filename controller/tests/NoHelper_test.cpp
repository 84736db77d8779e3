// Runs as a host whose folder has no "Skein" folder: the controller must stay inert. The clipboard
// test lives here too: it changes the environment, which is safe only while no other thread runs.

#include <Poco/Environment.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "GetModuleDirectory.h"
#include "SkeinHelperManager.h"
#include "TestProvider.h"
#include "testing/HelperSession.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace testsupport;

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

TEST(ClipboardTest, TextGoesToTheDisplaysClipboardProgramAsUtf8) {
    TempFolder folder;
    const fs::path program = folder.Path() / "xclip";
    const fs::path received = folder.Path() / "received";
    WriteText(program, "#!/bin/sh\n[ \"$1 $2 $3\" = \"-selection clipboard -i\" ] || exit 3\n/bin/cat > \"" +
                           received.string() + "\"\n");
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
    const std::string path = Poco::Environment::get("PATH", "");
    const std::string display = Poco::Environment::get("DISPLAY", "");
    const std::string wayland = Poco::Environment::get("WAYLAND_DISPLAY", "");

    Poco::Environment::set("PATH", folder.Path().string());
    Poco::Environment::set("WAYLAND_DISPLAY", "");
    Poco::Environment::set("DISPLAY", ":99");
    EXPECT_TRUE(SkeinHelperManager::GetIns().CopyToClipboard(L"h\u00e9llo \u4e16"));
    EXPECT_EQ(ReadText(received), "h\xc3\xa9llo \xe4\xb8\x96");

    WriteText(program, "#!/bin/sh\nexit 1\n");
    EXPECT_FALSE(SkeinHelperManager::GetIns().CopyToClipboard(L"refused"));

    // A program that ends at once without reading (as xclip does when it cannot reach the display),
    // with more text than a pipe holds: the host lives on and the text is reported as not taken. The
    // call comes from a host thread that takes SIGPIPE (Poco blocks it only in the thread that loads
    // it and the threads started after), as a host's own threads may.
    WriteText(program, "#!/bin/sh\nexit 0\n");
    std::thread([] {
        sigset_t sigpipe;
        sigemptyset(&sigpipe);
        sigaddset(&sigpipe, SIGPIPE);
        ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &sigpipe, nullptr), 0);
        EXPECT_FALSE(SkeinHelperManager::GetIns().CopyToClipboard(std::wstring(256 * 1024, L'x')));
        sigset_t pending;
        sigemptyset(&pending);
        ASSERT_EQ(sigpending(&pending), 0);
        EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE left waiting for this thread";
    }).join();

    // No display: no clipboard, even with the program there.
    Poco::Environment::set("DISPLAY", "");
    EXPECT_FALSE(SkeinHelperManager::GetIns().CopyToClipboard(L"nowhere"));

    Poco::Environment::set("PATH", path);
    Poco::Environment::set("DISPLAY", display);
    Poco::Environment::set("WAYLAND_DISPLAY", wayland);
}

}  // namespace
