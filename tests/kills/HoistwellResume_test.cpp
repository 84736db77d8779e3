// The real upgrader program killed with SIGKILL mid-download and started again as the host would: the
// next start continues after the sections the first kept verified.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DevServer.h"
#include "DownloadControl.h"
#include "SectionedDownload.h"
#include "os/Registry.h"
#include "os/Utf8.h"
#include "support/Installers.h"
#include "support/PackageDescription.h"
#include "support/UpgraderTestHost.h"
#include "testing/ChildProgram.h"
#include "testing/TempFolder.h"

namespace {

using testing::ElementsAreArray;
using testsupport::ChildProgram;
using testsupport::TempFolder;

constexpr int kSections = 8;

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The real program, killed with SIGKILL while the fourth of eight sections arrives, and started again as
// the host would: the second run asks only for the five sections the first did not keep, and the
// installer is verified whole and run.
TEST(HoistwellResume, KilledAfterThreeOfEightSectionsTheNextStartFetchesOnlyTheOtherFive) {
    UseTestFolders();
    TempFolder folder;
    // The program with what an installation trusts beside it: the test CA and publisher.
    const std::string program = folder / "Hoistwell";
    std::filesystem::copy_file(HOISTWELL_PATH, program);
    WriteFile(folder / "HoistwellTrust.json", R"({"acceptedPublishers":"Kestrel Test Publisher","caFile":")" +
                                                  installers::TrustedCa() + "\"}");
    ASSERT_TRUE(os::Registry::Default().WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version",
                                                    L"3.2.0.5"));
    const std::string installer = ChildProgram::ReadFile(installers::Path("signed.exe"));
    const int section = static_cast<int>((installer.size() + kSections - 1) / kSections);
    Json::Value description = Describe(installer, section);
    description["verification"] = "Kestrel Test Publisher";
    // One server per run, on the same port, so that each journal holds one run's requests.
    const auto serve = [&](uint16_t port) {
        auto server = std::make_unique<DevServer>(folder / "server");
        EXPECT_TRUE(server->Start(port));
        server->State().UpdateDescriptions().Set("full", Compact(description));
        server->State().Packages().SetFile("signed.exe", installers::Path("signed.exe"));
        return server;
    };
    auto server = serve(0);
    const uint16_t port = server->Port();
    // The fourth section stalls half-way, so it cannot be accepted before the kill lands.
    server->State().Packages().AddFault("signed.exe",
                                        {.corruptAt = 3 * section, .stallMs = 20000, .times = 1});

    const std::wstring brand = UniqueBrand();
    const std::string b = os::ToUtf8(brand);
    std::string upper = b;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string workFolder = std::string(::getenv("TMPDIR")) + "/$$" + b + "$$";
    const std::string control = SectionedDownload::ControlFilePath(workFolder + "/" + upper + "Inst.exe");
    const std::string parameters = R"({"brand":")" + b + R"(","version":"3.2.0.5","downloadinfourl":")" +
                                   server->BaseUrl() + R"(/update/full","downloadUrl":")" +
                                   server->BaseUrl() + "/package/signed.exe\"}";
    const auto sections = SectionRanges(0, static_cast<int64_t>(installer.size()), section);
    // Killed as soon as the third section is recorded and reported.
    const auto threeKept = [&](const std::vector<StatusLine>& status) {
        std::string why;
        const auto kept = DownloadControl::Parse(ChildProgram::ReadFile(control), why);
        return kept && kept->verifiedSections == 3 && status.back().download == 3 * 100 / kSections;
    };

    const auto first = RunUpgrader(parameters, brand, {.program = program, .killWhen = threeKept});
    ASSERT_TRUE(first.killed) << first.LogText();
    server->Stop();  // ends the stalled answer, if the fourth section was asked for before the kill
    const auto firstAsked = RangesAsked(server->State(), "signed.exe");
    ASSERT_GE(firstAsked.size(), 3u);
    EXPECT_THAT(firstAsked, ElementsAreArray(std::vector<std::string>(sections.begin(),
                                                                      sections.begin() + firstAsked.size())));
    EXPECT_LE(firstAsked.size(), 4u);

    server = serve(port);
    const auto second = RunUpgrader(parameters, brand, {.program = program});
    EXPECT_THAT(RangesAsked(server->State(), "signed.exe"),
                ElementsAreArray(std::vector<std::string>(sections.begin() + 3, sections.end())));
    EXPECT_TRUE(second.Logged("download continues after section 3 of 8: " + std::to_string(3 * section) +
                              " verified bytes kept"))
        << second.LogText();
    EXPECT_TRUE(second.Logged("execute installation result : 0")) << second.LogText();
    EXPECT_EQ(ChildProgram::ReadFile(workFolder + "/installer-marker.txt"), "/m\n");
    EXPECT_FALSE(std::filesystem::exists(control));
}

}  // namespace
