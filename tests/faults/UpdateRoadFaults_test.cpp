// Faults on the update road, end to end: the host stand-in KESTREL starts a copy of Hoistwell against the
// reference server, whose package and description switches make one fault each. Every run must end in the
// outcome the upgrader defines (its last status record and log line, exit code 0), within a bound, with
// nothing at the installer path, no stray files, and no installer started; and the next run, fault gone,
// must install the verified package. The installer itself is started through a stand-in for Wine that
// records the MD5 of what it was asked to run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>

#include "DevServer.h"
#include "Digest.h"
#include "UpdateRun.h"
#include "os/Process.h"
#include "testing/ChildProgram.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// How a run ends, as its last status record shows.
enum class Ends {
    Installs,       // (100, 100): the verified installer was started
    InstallFails,   // (download reached, -1): the retry budget of a section was spent
    DownloadFails,  // (-1, 0): no description could be had
};

struct FaultCase {
    const char* name;
    DevPackageFault packageFault;  // on every request of the case's package
    DevUpdateFault descriptionFault;
    Ends ends;
    const char* logLine;  // a log line the run must print
};

class UpdateRoadFaults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_scratch.Path().empty());
        ASSERT_TRUE(m_server.Start());
        m_installer = UpdateRun::InstallersFolder() / "signed.exe";
        m_installerMd5 = nsUtility::FileMd5(m_installer.string());
        ASSERT_EQ(m_installerMd5.size(), 32u);
    }

    // Serves the signed installer as package "<name>.exe" with its description at "/update/<name>".
    UpdateRun::Source Serve(const std::string& name) {
        m_server.State().Packages().SetFile(name + ".exe", m_installer);
        m_server.State().UpdateDescriptions().Set(name, UpdateRun::Describe(m_installer, 16384));
        return {m_server.BaseUrl() + "/update/" + name, m_server.BaseUrl() + "/package/" + name + ".exe"};
    }

    TempFolder m_scratch{"kestrel-faults"};
    DevServer m_server{""};
    std::filesystem::path m_installer;
    std::string m_installerMd5;
};

// The run of one case and the run after it.
struct CaseResult {
    UpdateRun::Outcome faulty;
    UpdateRun::Outcome next;
};

TEST_F(UpdateRoadFaults, EachFaultEndsAsDefinedLeavesNothingAndTheNextRunInstalls) {
    const char* kRetriesSpent = "Retry too many times_download section failed";
    const char* kNoDescription = "download error version file failed";
    const std::vector<FaultCase> cases = {
        {"wrong bytes in a section", {.corruptAt = 16384}, {}, Ends::InstallFails, kRetriesSpent},
        {"the bytes of another section",
         {.swapFrom = 16384, .swapTo = 0},
         {},
         Ends::InstallFails,
         kRetriesSpent},
        {"truncated body", {.truncate = true}, {}, Ends::InstallFails, kRetriesSpent},
        {"server error 503", {.status = 503}, {}, Ends::InstallFails, kRetriesSpent},
        {"server error 500", {.status = 500}, {}, Ends::InstallFails, kRetriesSpent},
        {"endless body", {.endless = true}, {}, Ends::InstallFails, kRetriesSpent},
        {"more bytes than asked", {.extraBytes = 5}, {}, Ends::InstallFails, kRetriesSpent},
        {"closes after the headers", {.closeAfterHeaders = true}, {}, Ends::InstallFails, kRetriesSpent},
        {"redirect to file://", {.redirect = "file:///etc/passwd"}, {}, Ends::InstallFails, kRetriesSpent},
        {"redirect to ftp://",
         {.redirect = "ftp://127.0.0.1/primary.exe"},
         {},
         Ends::InstallFails,
         kRetriesSpent},
        {"connection stalls 4 s mid-section",
         {.stallMs = 4000, .times = 1},
         {},
         Ends::Installs,
         "start execute installation"},
        {"description never answers (total time-out)",
         {},
         {.delayMs = 30000},
         Ends::DownloadFails,
         kNoDescription},
        {"description answers 503", {}, {.status = 503}, Ends::DownloadFails, kNoDescription},
    };

    // The installations are laid out before any run starts: a program copied while another thread starts
    // a process could be held open for writing in that process ("text file busy").
    std::vector<std::unique_ptr<UpdateRun>> installations;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        installations.push_back(std::make_unique<UpdateRun>(m_scratch.Path() / name, name));
    }
    // The cases run side by side: each has its own brand, pipes, locks and folders.
    std::vector<std::future<CaseResult>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FaultCase& c = cases[i];
        const std::string name = "f" + std::to_string(i);
        const UpdateRun::Source source = Serve(name);
        m_server.State().Packages().SetFault(name + ".exe", c.packageFault);
        m_server.State().UpdateDescriptions().SetFault(name, c.descriptionFault);
        runs.push_back(std::async(std::launch::async, [this, name, source, &run = *installations[i]] {
            CaseResult result;
            // A description that never answers is waited for through every retry of both loads (about
            // 145 s on an idle machine), so the faulty run gets room beyond that before it counts as hung.
            result.faulty = run.Run(source, 240s);
            m_server.State().Packages().SetFault(name + ".exe", {});
            m_server.State().UpdateDescriptions().SetFault(name, {});
            result.next = run.Run(source, 150s);
            return result;
        }));
    }

    std::cout << "\n| fault | outcome | time to outcome |\n|---|---|---|\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FaultCase& c = cases[i];
        const CaseResult result = runs[i].get();
        const UpdateRun::Outcome& faulty = result.faulty;
        SCOPED_TRACE(std::string(c.name) + "\n" + faulty.output);
        std::cout << "| " << c.name << " | " << faulty.Summary() << " | " << std::fixed
                  << std::setprecision(1) << faulty.seconds << " s |" << std::endl;

        EXPECT_TRUE(faulty.ended);
        EXPECT_EQ(faulty.exitCode, 0);
        EXPECT_FALSE(faulty.sanitizerReport);
        EXPECT_TRUE(faulty.Logged(c.logLine));
        if (c.ends == Ends::Installs) {
            EXPECT_EQ(faulty.lastStatus, (std::pair<int, int>{100, 100}));
            EXPECT_EQ(faulty.installedMd5, m_installerMd5);
        } else {
            if (c.ends == Ends::DownloadFails) {
                EXPECT_EQ(faulty.lastStatus, (std::pair<int, int>{-1, 0}));
            } else {
                EXPECT_EQ(faulty.lastStatus.second, -1);
            }
            EXPECT_EQ(faulty.installedMd5, "") << "no installer may run";
            EXPECT_FALSE(faulty.installerLeft) << "nothing may stay at the installer path";
        }
        EXPECT_EQ(faulty.strayFiles, std::vector<std::string>{});

        const UpdateRun::Outcome& next = result.next;
        SCOPED_TRACE("the next run:\n" + next.output);
        EXPECT_EQ(next.exitCode, 0);
        EXPECT_FALSE(next.sanitizerReport);
        EXPECT_EQ(next.lastStatus, (std::pair<int, int>{100, 100}));
        EXPECT_EQ(next.installedMd5, m_installerMd5);
        EXPECT_EQ(next.strayFiles, std::vector<std::string>{});
        EXPECT_EQ(next.keptDownload, std::vector<std::string>{}) << "a finished download keeps nothing";
    }
}

// The command prefix that gives a program a mount namespace of its own in which it may mount, or nothing
// when this machine allows neither (a container without the capability and without user namespaces).
std::optional<std::vector<std::string>> PrivateMounts(const std::filesystem::path& probe) {
    std::filesystem::create_directories(probe);
    for (std::vector<std::string> prefix :
         {std::vector<std::string>{"/usr/bin/unshare", "--mount"},
          std::vector<std::string>{"/usr/bin/unshare", "--user", "--map-root-user", "--mount"}}) {
        std::vector<std::string> args(prefix.begin() + 1, prefix.end());
        for (const std::string& arg :
             {std::string("/bin/sh"), std::string("-c"),
              std::string("mount -t tmpfs -o size=4k tmpfs \"$1\""), std::string("sh"), probe.string()}) {
            args.push_back(arg);
        }
        if (ChildProgram::Run(prefix.front(), args, {}, 10s)) return prefix;
    }
    return std::nullopt;
}

// The disk fills while the package is written: the work folder is a file system of its own with room
// enough for the free-space check (over 300 MiB), shrunk to a few pages once two sections are on it
// while the third is held back by the server. The run must fail as a download does, leave no partial
// package behind, and the next run (on the ordinary disk) installs.
TEST_F(UpdateRoadFaults, AFullDiskWhileWritingThePackageFailsTheRunAndLeavesNoPartialInstaller) {
    auto prefix = PrivateMounts(m_scratch.Path() / "probe");
    if (!prefix) {
        std::cout << "SKIPPED: no mount namespace can be made here (needs CAP_SYS_ADMIN or user namespaces)"
                  << std::endl;
        GTEST_SKIP() << "no mount namespace can be made here (needs CAP_SYS_ADMIN or user namespaces)";
    }
    UpdateRun run(m_scratch.Path() / "disk", "disk");
    const UpdateRun::Source source = Serve("disk");
    // The third section (from 32768) comes with its own bytes, after a pause.
    m_server.State().Packages().SetFault("disk.exe",
                                         {.swapFrom = 32768, .swapTo = 32768, .stallMs = 3000, .times = 1});
    std::filesystem::create_directories(run.WorkFolder());
    // Inside the namespace: mount, shrink once two sections (8 pages) are written (to the download's
    // temporary file), run the host, then
    // list what the run left on that file system (it goes away with the namespace).
    const std::string script =
        "work=$1; left=$2; shift 2\n"
        "mount -t tmpfs -o size=301m tmpfs \"$work\" || exit 97\n"
        "( i=0; while [ $i -lt 1200 ]; do\n"
        "    size=$(find \"$work\" -type f -exec cat {} + 2>/dev/null | wc -c)\n"
        "    if [ \"$size\" -ge 32768 ]; then mount -o remount,size=36k \"$work\"; exit; fi\n"
        "    sleep 0.05; i=$((i+1)); done ) &\n"
        "watcher=$!\n"
        "\"$@\"; rc=$?\n"
        "kill $watcher 2>/dev/null; wait\n"
        "ls -A \"$work\" >\"$left\"\n"
        "df -k --output=size \"$work\" | tail -n 1 | tr -d ' ' >\"$left.size\"\n"
        "exit $rc\n";
    std::vector<std::string> wrapper = *prefix;
    for (const std::string& arg : {std::string("/bin/sh"), std::string("-c"), script, std::string("sh"),
                                   run.WorkFolder().string(), (run.Folder() / "left.txt").string()}) {
        wrapper.push_back(arg);
    }
    const UpdateRun::Outcome full = run.Run(source, 150s, wrapper);
    const std::string left = ChildProgram::ReadFile(run.Folder() / "left.txt");
    SCOPED_TRACE(full.output + "\nleft on the full disk:\n" + left);
    std::cout << "| full disk while writing the package | " << full.Summary() << " | " << std::fixed
              << std::setprecision(1) << full.seconds << " s |" << std::endl;
    EXPECT_TRUE(full.ended);
    EXPECT_EQ(full.exitCode, 0);
    EXPECT_FALSE(full.sanitizerReport);
    EXPECT_EQ(full.lastStatus.second, -1);
    EXPECT_EQ(full.installedMd5, "");
    EXPECT_EQ(ChildProgram::ReadFile(run.Folder() / "left.txt.size"), "36\n") << "the disk was never shrunk";
    // The verified sections may stay with their control file for a later run to continue; nothing else
    // may, above all nothing at the installer path.
    EXPECT_THAT(left, testing::AnyOf("", "DISKInst.exe.resume\nDISKInst.exe.unverified.tmp\n"))
        << "the full disk kept a partial installer or a stray temporary file";

    const UpdateRun::Outcome next = run.Run(source, 150s);
    SCOPED_TRACE("the next run:\n" + next.output);
    EXPECT_EQ(next.lastStatus, (std::pair<int, int>{100, 100}));
    EXPECT_EQ(next.installedMd5, m_installerMd5);
}

// nginx on 127.0.0.1 with two TLS servers whose certificates come from one CA made here: one for
// 127.0.0.1, one for another host name. The installation trusts that CA for its servers, so the only
// fault is the name: the package from the server with the other name is refused, the same package from
// the right one installs.
TEST_F(UpdateRoadFaults, ATlsCertificateForAnotherNameIsRefused) {
    if (!std::filesystem::exists("/usr/sbin/nginx") || !std::filesystem::exists("/usr/bin/openssl")) {
        GTEST_SKIP() << "nginx or openssl is not installed";
    }
    const auto tls = m_scratch.Path() / "tls";
    for (const char* dir : {"www/update", "www/package", "tmp", "logs"})
        std::filesystem::create_directories(tls / dir);
    const std::string certificates =
        "cd \"$1\" || exit 1\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Faults-CA\n"
        "for pair in right,IP:127.0.0.1 wrong,DNS:other.example; do\n"
        "  name=${pair%%,*}; printf 'subjectAltName=%s\\n' \"${pair#*,}\" >$name.ext\n"
        "  openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj /CN=$name || exit 1\n"
        "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem -days 2 "
        "\\\n"
        "    -extfile $name.ext || exit 1\n"
        "done\n";
    ASSERT_TRUE(ChildProgram::Run("/bin/sh", {"-c", certificates, "sh", tls.string()}, {}, 60s));
    std::filesystem::copy_file(m_installer, tls / "www/package/t.exe");
    std::ofstream(tls / "www/update/t") << UpdateRun::Describe(m_installer, 16384);

    os::Process nginx;
    int port = 0;
    for (int attempt = 0; attempt < 8 && !nginx.IsValid(); ++attempt) {
        port = 20000 + (static_cast<int>(::getpid()) * 7 + attempt * 977) % 30000;
        std::ofstream conf(tls / "nginx.conf", std::ios::trunc);
        conf << "daemon off; master_process off; worker_processes 1; pid " << (tls / "nginx.pid").string()
             << ";\nerror_log " << (tls / "logs/error.log").string()
             << ";\nevents { worker_connections 64; }\n"
             << "http { access_log off; client_body_temp_path " << (tls / "tmp").string() << ";\n";
        for (const auto& [name, offset] : {std::pair<std::string, int>{"right", 0}, {"wrong", 1}}) {
            conf << "  server { listen 127.0.0.1:" << port + offset << " ssl; root " << (tls / "www").string()
                 << "; ssl_certificate " << (tls / (name + ".pem")).string() << "; ssl_certificate_key "
                 << (tls / (name + ".key")).string() << "; }\n";
        }
        conf << "}\n";
        conf.close();
        nginx = ChildProgram::Start("/usr/sbin/nginx",
                                    {"-p", tls.string(), "-c", (tls / "nginx.conf").string(), "-e",
                                     (tls / "logs/error.log").string()},
                                    {}, tls / "nginx-output");
        const std::string probe = "https://127.0.0.1:" + std::to_string(port) + "/update/t";
        if (!WaitUntil(
                [&] {
                    return !nginx.IsRunning() ||
                           ChildProgram::Run("/usr/bin/curl",
                                             {"-sf", "--cacert", (tls / "ca.pem").string(), probe}, {}, 5s)
                               .has_value();
                },
                10s, kSlowPoll) ||
            !nginx.IsRunning()) {
            if (nginx.IsRunning()) nginx.Terminate();
            nginx.Wait(-1);
            nginx = os::Process();
        }
    }
    ASSERT_TRUE(nginx.IsValid()) << ChildProgram::ReadFile(tls / "logs/error.log");

    const std::string right = "https://127.0.0.1:" + std::to_string(port);
    const std::string wrong = "https://127.0.0.1:" + std::to_string(port + 1);
    UpdateRun run(m_scratch.Path() / "tlsrun", "tls", (tls / "ca.pem").string());
    const UpdateRun::Outcome refused = run.Run({right + "/update/t", wrong + "/package/t.exe"}, 150s);
    {
        SCOPED_TRACE(refused.output);
        std::cout << "| TLS certificate for another name | " << refused.Summary() << " | " << std::fixed
                  << std::setprecision(1) << refused.seconds << " s |" << std::endl;
        EXPECT_EQ(refused.exitCode, 0);
        EXPECT_FALSE(refused.sanitizerReport);
        EXPECT_EQ(refused.lastStatus.second, -1);
        EXPECT_EQ(refused.installedMd5, "");
        EXPECT_FALSE(refused.installerLeft);
        EXPECT_EQ(refused.strayFiles, std::vector<std::string>{});
    }
    const UpdateRun::Outcome accepted = run.Run({right + "/update/t", right + "/package/t.exe"}, 150s);
    SCOPED_TRACE(accepted.output);
    EXPECT_EQ(accepted.lastStatus, (std::pair<int, int>{100, 100}));
    EXPECT_EQ(accepted.installedMd5, m_installerMd5);
    nginx.Terminate();
    nginx.Wait(-1);
}

}  // namespace
