// The tool's self-update across real processes: a collection command that names a newer tool package
// reaches the tool through the host stand-in KESTREL and the helper; the tool stores it; the host
// then starts the tool in self-update mode, which replaces its own executable with a newer build
// (signed package from the reference server), and the helper starts the new tool.
#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "DevServer.h"
#include "os/Process.h"
#include "os/VersionReader.h"
#include "testing/ChildProgram.h"
#include "testing/HostRunner.h"
#include "testing/HostSession.h"
#include "testing/Json.h"
#include "testing/SigningKey.h"
#include "testing/StoredZip.h"
#include "testing/TempFolder.h"
#include "testing/ToolDialogs.h"
#include "testing/WaitUntil.h"
#include "testing/XvfbDisplay.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;
namespace fs = std::filesystem;

constexpr int kLoadingWidth = 390, kLoadingHeight = 300;
const char* kUserNo = "10001";

std::optional<std::string> Version(const fs::path& file) {
    const auto versions = os::VersionReader::Read(file.string());
    if (!versions) return std::nullopt;
    return os::VersionReader::ToString(versions->file);
}

class SelfUpdateRoad : public testing::Test {
protected:
    void SetUp() override {
        const char* layout = std::getenv("KESTREL_E2E_LAYOUT");
        const char* nextTool = std::getenv("KESTREL_E2E_NEXT_TOOL");
        ASSERT_NE(layout, nullptr);
        ASSERT_NE(nextTool, nullptr);
        m_nextTool = nextTool;
        const auto& root = m_scratch.Path();
        // The update replaces files: it works on a copy of the installed layout of its own.
        fs::copy(layout, Install(), fs::copy_options::recursive);
        std::ofstream(Install() / "Skein" / "html" / "version.txt") << "1.0.0.1\n";
        m_key.WritePublicKey(Install() / "Skein" / "package-key.pem");

        const auto desktop =
            testsupport::PrivateDesktop(root, m_display, {"logs", "skein-config", "server/packages"});
        ASSERT_TRUE(desktop) << "Xvfb did not start";
        m_environment = *desktop;
        std::ofstream(root / "logs" / "kestrel.log") << "a line\n";
        ASSERT_TRUE(m_server.Start());
    }

    void TearDown() override {
        m_host.reset();
        testsupport::ExpectNoneLeft(Tool());
    }

    fs::path Install() const { return m_scratch.Path() / "install"; }
    fs::path Tool() const { return Install() / "Skein" / "Skeinery"; }
    fs::path ConfigDir() const { return m_scratch.Path() / "skein-config"; }
    fs::path Packages() const { return m_scratch.Path() / "server" / "packages"; }
    std::string PackageUrl(const std::string& name) const {
        return m_server.BaseUrl() + "/skein/packages/" + name;
    }

    // The newer tool as its maker publishes it: the package, its signature and its manifest.
    void PublishNewerTool() {
        const std::string zip = StoredZip({{"Skeinery", ChildProgram::ReadFile(m_nextTool)},
                                           {"html/", ""},
                                           {"html/version.txt", "1.0.0.2\n"},
                                           {"html/index.html", "<p>help</p>\n"}});
        std::ofstream(Packages() / "skein-1.0.0.2.zip", std::ios::binary) << zip;
        const std::string manifest = R"({"version": "1.0.0.2", "components": [
            {"name": "libSkeinUtilities.so", "version": "1.0.0.1"},
            {"name": "html", "version": "1.0.0.2"}]})";
        std::ofstream(Packages() / "skein-1.0.0.2.zip.sig", std::ios::binary)
            << m_key.SignPackage("skein-1.0.0.2.zip", "1.0.0.2", manifest, zip);
        std::ofstream(Packages() / "manifest.json", std::ios::binary) << manifest;
    }

    // Newer help pages for the installed tool's own version: the update leaves the executable alone.
    void PublishNewerPages() {
        const std::string zip = StoredZip(
            {{"html/", ""}, {"html/version.txt", "1.0.0.2\n"}, {"html/index.html", "<p>help</p>\n"}});
        std::ofstream(Packages() / "skein-pages.zip", std::ios::binary) << zip;
        std::ofstream(Packages() / "manifest.json", std::ios::binary)
            << R"({"version": "1.0.0.1", "components": [{"name": "html", "version": "1.0.0.2"}]})";
    }

    // Asks for a collection whose command names the package `package`; the person declines, and the
    // tool keeps the request (with the package addresses) in the user's state file.
    void DeclineRequestNaming(const std::string& package) {
        m_host->Request(R"(push {"type":10,"selfId":7001,"ticketId":")" + m_host->Ticket() +
                        R"(","trackNo":"T-1","skeinVersion":{"packageUrl":")" + PackageUrl(package) +
                        R"(","manifestUrl":")" + PackageUrl("manifest.json") + R"("}})");
        auto consent = WaitForWindow(kConsent.width, kConsent.height, 60s);
        ASSERT_TRUE(consent) << m_host->Output();
        ASSERT_TRUE(m_display.Click(*consent, kConsentNoX, kConsentButtonY));
        ASSERT_TRUE(WaitUntil([&] { return !ToolRunning(); }, 20s, kSlowPoll)) << m_host->Output();
        ASSERT_TRUE(fs::exists(ConfigDir() / (std::string(kUserNo) + ".json")));
    }

    void StartHost() {
        const auto file =
            testsupport::WriteHostSettings(m_scratch.Path(), kUserNo, "KESTREL_LOC=jp1; session=e2e",
                                           m_scratch.Path() / "logs", ConfigDir(), m_server.BaseUrl());
        m_host = std::make_unique<HostRunner>(Install(), m_scratch.Path(), m_environment);
        ASSERT_TRUE(m_host->Start(file, 30s)) << m_host->Output();
    }

    bool ToolRunning() const { return !os::Process::FindByPath(Tool().string()).empty(); }

    std::optional<XvfbDisplay::Window> WaitForWindow(int width, int height,
                                                     std::chrono::milliseconds timeout) {
        std::optional<XvfbDisplay::Window> found;
        WaitUntil(
            [&] {
                for (const auto& window : m_display.VisibleWindows()) {
                    if (window.width == width && window.height == height) found = window;
                }
                return found.has_value();
            },
            timeout, kSlowPoll);
        return found;
    }

    void Screenshot(const std::string& name) {
        const char* folder = std::getenv("KESTREL_E2E_SHOTS");
        if (!folder) return;
        fs::create_directories(folder);
        m_display.Screenshot(fs::path(folder) / ("SelfUpdate-" + name + ".png"));
    }

    TempFolder m_scratch{"kestrel-e2e-update"};
    fs::path m_nextTool;
    SigningKey m_key;
    ChildProgram::Overrides m_environment;
    XvfbDisplay m_display{1280, 1024};
    DevServer m_server{m_scratch.Path() / "server"};
    std::unique_ptr<HostRunner> m_host;
};

TEST_F(SelfUpdateRoad, TheToolReplacesItsOwnExecutableAndTheHelperStartsTheNewOne) {
    ASSERT_EQ(Version(Tool()), "1.0.0.1");
    ASSERT_EQ(Version(m_nextTool), "1.0.0.2");
    PublishNewerTool();
    StartHost();

    DeclineRequestNaming("skein-1.0.0.2.zip");

    // The package answers slowly, so that the loading dialog can be seen.
    m_server.State().SetFault(DevEndpoint::ToolPackage, DevFault{0, 1500, std::nullopt});
    m_host->Request("update-tool");
    ASSERT_TRUE(m_host->WaitForOutput("host: tool update started", 10s)) << m_host->Output();
    EXPECT_TRUE(WaitForWindow(kLoadingWidth, kLoadingHeight, 30s)) << m_host->Output();
    Screenshot("loading");

    // The new tool, started by the helper, announces its version; it takes the startup record of the
    // declined request and ends without a window.
    ASSERT_TRUE(m_host->WaitForOutput("[ToolUpdater] - installed tool version 1.0.0.2", 60s))
        << m_host->Output();
    EXPECT_EQ(Version(Tool()), "1.0.0.2");
    EXPECT_EQ(ChildProgram::ReadFile(Tool()), ChildProgram::ReadFile(m_nextTool));
    EXPECT_NE(fs::status(Tool()).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(ChildProgram::ReadFile(Install() / "Skein" / "html" / "index.html"), "<p>help</p>\n");
    EXPECT_TRUE(WaitUntil([&] { return !ToolRunning(); }, 30s, kSlowPoll)) << m_host->Output();
    const std::string output = m_host->Output();
    EXPECT_NE(output.find("[ToolManager] - self-update done"), std::string::npos) << output;
    EXPECT_EQ(output.find("was not signature-checked"), std::string::npos) << output;
    // The new tool's normal start removed what the update left.
    EXPECT_FALSE(fs::exists(ConfigDir() / "upgrade"));
}

// The update-mode tool asks the helper for the updated tool while it is still ending; with the same
// executable that tool is not told apart by a replaced program file, yet a new tool must be started.
TEST_F(SelfUpdateRoad, AnUpdateOfThePagesAloneStartsTheToolAgain) {
    fs::remove(Install() / "Skein" / "package-key.pem");
    PublishNewerPages();
    StartHost();
    DeclineRequestNaming("skein-pages.zip");

    m_host->Request("update-tool");
    ASSERT_TRUE(m_host->WaitForOutput("[ToolManager] - self-update done", 60s)) << m_host->Output();
    EXPECT_EQ(ChildProgram::ReadFile(Install() / "Skein" / "html" / "index.html"), "<p>help</p>\n");
    // The first tool, the update-mode tool, and the tool the helper starts after the update.
    const auto starts = [&] {
        const std::string output = m_host->Output();
        size_t count = 0;
        for (size_t at = output.find("installed tool version 1.0.0.1"); at != std::string::npos;
             at = output.find("installed tool version 1.0.0.1", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return starts() >= 3; }, 30s, kSlowPoll)) << m_host->Output();
    EXPECT_TRUE(WaitUntil([&] { return !ToolRunning(); }, 30s, kSlowPoll)) << m_host->Output();
    EXPECT_EQ(Version(Tool()), "1.0.0.1");
}

}  // namespace
