// The upgrader program killed with SIGKILL at random moments of its road (description, sectioned
// download slowed by the reference server, verification, install through Wine). After every kill: the
// installer path holds nothing or the verified installer, never a part or an unverified package; an
// installer that fails verification never runs; the instance locks are free. Every few trials, and
// after the last, a run to the end shows that the next start works and that nothing of the killed runs
// stays in the work folder.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DevServer.h"
#include "Digest.h"
#include "os/NamedMutex.h"
#include "os/Process.h"
#include "os/Utf8.h"
#include "support/Installers.h"
#include "support/KillTrials.h"
#include "support/UpgraderTestHost.h"
#include "support/WineServerStop.h"
#include "testing/ChildProgram.h"
#include "testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProgram;
using testsupport::TempFolder;

constexpr int kTrials = 100;
// A run to the end after every this many trials: it needs Wine, which is slow to start.
constexpr int kCompleteEvery = 20;
constexpr int kFragmentBytes = 4096;  // the test installers are about 42 KB: 11 sections
// Every section stalls half-way this long: the download spans more than a second.
constexpr int kStallMs = 120;
// Kill moments are drawn over this span from the start: the download with the road before it, and the
// verification and install after it.
constexpr int kKillSpanMs = 3000;
const std::string kBrand = "kills";
const std::string kMarker = "installer-marker.txt";

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// The description of an installer: its fragments, whole digest, version and publisher.
Json::Value Describe(const std::string& content) {
    Json::Value description;
    description["version"] = "3.2.0.6";
    description["totalSize"] = static_cast<int>(content.size());
    description["hash"] = nsUtility::BufferMd5(content.data(), content.size());
    description["verification"] = "Kestrel Test Publisher";
    Json::Value fragments(Json::arrayValue);
    for (size_t offset = 0; offset < content.size(); offset += kFragmentBytes) {
        const std::string part = content.substr(offset, kFragmentBytes);
        Json::Value fragment;
        fragment["index"] = static_cast<int>(fragments.size() + 1);
        fragment["size"] = static_cast<int>(part.size());
        fragment["hash"] = nsUtility::BufferMd5(part.data(), part.size());
        fragments.append(fragment);
    }
    description["fragments"] = fragments;
    return description;
}

bool Logged(const std::vector<LogLine>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(),
                       [&](const LogLine& line) { return line.text.find(text) != std::string::npos; });
}

// How far the road had come when the kill arrived, as far as the host had heard.
std::string StageOf(const std::vector<LogLine>& log) {
    if (Logged(log, "execute installation result")) return "6 installer ended";
    if (Logged(log, "start execute installation")) return "5 installing";
    if (Logged(log, "download finished .") || Logged(log, "check installation sign fail"))
        return "4 verifying";
    if (Logged(log, "start to download installation file.")) return "3 downloading";
    if (Logged(log, "StartUpgrade")) return "2 description";
    return "1 starting";
}

// What a trial serves: one signed source, one tampered source (verification must refuse it), or a
// tampered source with a signed backup (the refusal fails over).
enum class Road { Signed, Tampered, FailOver };

const char* NameOf(Road road) {
    switch (road) {
        case Road::Signed:
            return "signed";
        case Road::Tampered:
            return "tampered";
        case Road::FailOver:
            return "tampered, then the signed backup";
    }
    return "";
}

class HoistwellKills : public testing::Test {
protected:
    void SetUp() override {
        UseTestFolders();
        // Run alone (not through CTest, which names a prefix), Wine gets one of this run's own.
        ::setenv("WINEPREFIX", (fs::path(std::getenv("TMPDIR")) / "wine").c_str(), 0);
        m_workFolder = fs::path(std::getenv("TMPDIR")) / ("$$" + kBrand + "$$");
        std::string upper = kBrand;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        m_installerName = upper + "Inst.exe";

        // The program is installed with the trust file beside it, as a host installs it.
        fs::create_directories(m_install / "bin");
        m_program = m_install / "bin/Hoistwell";
        fs::copy_file(HOISTWELL_PATH, m_program);
        std::ofstream(m_install / "bin/HoistwellTrust.json")
            << R"({"acceptedPublishers":"Kestrel Test Publisher","caFile":")" << installers::TrustedCa()
            << "\"}";

        m_signed = ChildProgram::ReadFile(installers::Path("signed.exe"));
        ASSERT_FALSE(m_signed.empty());
        ASSERT_TRUE(m_server.Start());
        for (const char* name : {"signed", "tampered"}) {
            const std::string file = installers::Path(std::string(name) + ".exe");
            m_server.State().Packages().SetFile(std::string(name) + ".exe", file);
            m_server.State().Packages().SetFault(std::string(name) + ".exe", {.stallMs = kStallMs});
            m_server.State().UpdateDescriptions().Set(name, Compact(Describe(ChildProgram::ReadFile(file))));
        }
    }

    std::string Parameters(Road road) const {
        const std::string primary = road == Road::Signed ? "signed" : "tampered";
        Json::Value parameters;
        parameters["brand"] = kBrand;
        parameters["version"] = "3.2.0.5";
        parameters["downloadinfourl"] = m_server.BaseUrl() + "/update/" + primary;
        parameters["downloadUrl"] = m_server.BaseUrl() + "/package/" + primary + ".exe";
        if (road == Road::FailOver) {
            Json::Value backup;
            backup["metaUrl"] = m_server.BaseUrl() + "/update/signed";
            backup["appUrl"] = m_server.BaseUrl() + "/package/signed.exe";
            backup["seq"] = 5;
            parameters["downloadinfobackupurl"].append(backup);
        }
        return Compact(parameters);
    }

    std::unique_ptr<UpgraderProcess> Start(Road road) {
        const std::string file = m_install / "parameters.json";
        std::ofstream(file, std::ios::binary) << Parameters(road);
        return std::make_unique<UpgraderProcess>(file, os::FromUtf8(kBrand),
                                                 UpgraderRunOptions{.program = m_program});
    }

    // An installer started through Wine outlives the upgrader killed under it: let it finish, so that
    // its marker is not taken for a later trial's.
    void WaitForWine() {
        os::Process wait = os::Process::Spawn("/usr/bin/wineserver", {"-w"});
        if (wait.IsValid() && !wait.Wait(60000)) {
            ADD_FAILURE() << "Wine programs still run a minute after the upgrader was killed";
            wait.Terminate();
            wait.Wait(-1);
        }
    }

    std::set<std::string> WorkFolderNames() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_workFolder, ec)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // What must hold whenever the upgrader has just died, whatever it was doing.
    void ExpectSoundAfterKill(Road road) {
        const fs::path installer = m_workFolder / m_installerName;
        // The verified installer of an earlier run may lie there until this run's download begins.
        if (fs::exists(installer)) {
            EXPECT_TRUE(ChildProgram::ReadFile(installer) == m_signed)
                << "the installer path holds " << fs::file_size(installer)
                << " bytes that are not the verified "
                << "installer (" << m_signed.size() << " bytes)";
        }
        if (road == Road::Tampered) {
            EXPECT_FALSE(fs::exists(m_workFolder / kMarker)) << "an installer that failed verification ran";
        }
        for (const wchar_t* lock : {L"VelmoHoistwell", L"Hoistwell"}) {
            EXPECT_EQ(os::NamedMutex::Create(lock).GetStatus(), os::NamedMutex::Status::Acquired)
                << "the killed upgrader's lock " << os::ToUtf8(lock) << " is still held";
        }
    }

    // A run of the signed road to its end: installed once, with "/m", and the work folder holds the
    // installer and what it wrote, nothing left from killed runs.
    void ExpectCompleteRun() {
        fs::remove(m_workFolder / kMarker);
        auto upgrader = Start(Road::Signed);
        ASSERT_TRUE(upgrader->IsStarted());
        ASSERT_TRUE(upgrader->Wait(120000)) << "the upgrader did not end within two minutes";
        const auto log = upgrader->Log(5000);
        std::string text;
        for (const auto& line : log) text += line.text + "\n";
        EXPECT_EQ(upgrader->ExitCode(), 0);
        EXPECT_TRUE(Logged(log, "execute installation result : 0")) << text;
        EXPECT_EQ(ChildProgram::ReadFile(m_workFolder / kMarker), "/m\n") << text;
        EXPECT_TRUE(ChildProgram::ReadFile(m_workFolder / m_installerName) == m_signed);
        EXPECT_EQ(WorkFolderNames(), (std::set<std::string>{m_installerName, kMarker}));
    }

    TempFolder m_install;
    DevServer m_server{""};
    std::string m_program;
    fs::path m_workFolder;
    std::string m_installerName;
    std::string m_signed;
};

TEST_F(HoistwellKills, KilledAtAnyMomentLeavesNoUnverifiedInstallerAndTheNextStartWorks) {
    KillTrials trials("Hoistwell", kTrials);
    bool wineMayRun = false;
    for (int trial = 0; trial < trials.Count(); ++trial) {
        auto random = trials.RandomOf(trial);
        const Road road = static_cast<Road>(std::uniform_int_distribution<int>(0, 2)(random));
        const std::chrono::milliseconds delay(std::uniform_int_distribution<int>(0, kKillSpanMs)(random));
        if (wineMayRun) WaitForWine();
        fs::remove(m_workFolder / kMarker);

        auto upgrader = Start(road);
        ASSERT_TRUE(upgrader->IsStarted());
        upgrader->Wait(static_cast<int>(delay.count()));
        const bool endedFirst = upgrader->Wait(0);
        if (!endedFirst) upgrader->Kill();
        const auto log = upgrader->Log();
        const std::string stage = endedFirst ? "7 ended before the kill" : StageOf(log);
        trials.CountStage(stage);
        wineMayRun = Logged(log, "start execute installation") || endedFirst;

        SCOPED_TRACE(trials.Replay(trial, delay) + ", road " + NameOf(road) + ", stage " + stage);
        EXPECT_FALSE(Logged(log, "Upgrader is running?")) << "a killed run's lock refused this start";
        if (road == Road::Tampered && wineMayRun) WaitForWine();
        ExpectSoundAfterKill(road);
        if (HasFailure()) break;
        // Its log reader may still wait for a pipe the killed run never served: it must not take the
        // next run's.
        upgrader.reset();

        if ((trial + 1) % kCompleteEvery == 0 || trial + 1 == trials.Count()) {
            if (wineMayRun) WaitForWine();
            ExpectCompleteRun();
            wineMayRun = false;
            if (HasFailure()) break;
        }
    }
    std::cout << trials.Summary() << std::endl;
}

}  // namespace
