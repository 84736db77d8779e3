// bench_upgrader download <description url> <package url> <ca file> <work folder>
//     Runs the upgrader's sectioned download of the package the description names and then its
//     verification (size, version, signature, MD5), as the upgrader does before an install; prints
//     "download_s=… verify_s=… cpu_s=… peak_rss_kib=… ok=0|1" (cpu_s: the process's user and system
//     time so far, the download's threads included).
// bench_upgrader md5 <file>
//     Prints "md5_s=… digest=…" for FileMd5 over the file.
// bench_upgrader digests <file>
//     The cost of SHA-256 beside MD5: the file is read into memory once, then MD5 alone, SHA-256 alone
//     and both in one pass (BufferDigests, as a section is checked) run over that same buffer; then
//     FileDigests with and without SHA-256 over the file (as the whole package is checked). Prints
//     "md5_mibs=… sha256_mibs=… both_mibs=… file_md5_s=… file_both_s=… sha256=…".

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "CUpdateManager.h"
#include "Digest.h"
#include "IUpdateProgress.h"
#include "UpgraderSettings.h"
#include "os/LocalSocket.h"
#include "os/Registry.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class QuietProgress : public IUpdateProgress {
public:
    void SetDownloadProgress(int32_t) override {}
    void DownloadFinished(int32_t) override {}
    void SetInstallProgress(int32_t) override {}
    void InstallFinished(int32_t error) override {
        if (error != 0) m_failed.set_value(error);
    }
    std::promise<int> m_failed;
};

// Stops where the install would begin: times the download, then the verification.
class BenchManager : public CUpdateManager {
public:
    using CUpdateManager::CUpdateManager;
    // The package is verified where the download leaves it, staged beside the installer path.
    void OnPackageDownloaded(const std::wstring&, const std::wstring&, int code) override {
        const auto downloaded = Clock::now();
        const bool verified = code == 0 && VerifyPackage(StagedPackagePath());
        m_result.set_value({downloaded, Clock::now(), verified});
    }
    struct Result {
        Clock::time_point downloaded;
        Clock::time_point verified;
        bool ok;
    };
    std::promise<Result> m_result;
};

// The host's end of the log pipe: lines are read and dropped, so logging never waits for a host.
void DrainLog(std::wstring brand, std::future<void> stop) {
    os::LocalSocket socket;
    while (!socket.IsValid() && stop.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        socket = os::LocalSocket::Connect(L"\\\\.\\pipe\\VelmoUpgraderLogPipe_" + brand, 100);
    }
    char record[516];
    while (socket.IsValid() && stop.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (socket.ReadSome(record, sizeof record, 100) == 0) break;
    }
}

int Download(const std::string& descriptionUrl, const std::string& packageUrl, const std::string& caFile,
             const std::string& work) {
    ::setenv("TMPDIR", work.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (work + "/runtime").c_str(), 1);
    os::Registry::Default().WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version", L"3.2.0.5");
    UpgraderSettings& settings = UpgraderSettings::Instance();
    settings.brand = L"bench";
    settings.downloadInfoUrl = descriptionUrl;
    settings.downloadUrl = packageUrl;

    std::promise<void> stopLog;
    std::thread log(DrainLog, settings.brand, stopLog.get_future());
    auto progress = std::make_shared<QuietProgress>();
    int ok = 0;
    {
        BenchManager manager(settings);
        manager.SetProgressHandler(progress);
        manager.SetPackageTrust({"Kestrel Test Publisher", caFile});
        manager.ApplyClientSettings();
        auto result = manager.m_result.get_future();
        auto failed = progress->m_failed.get_future();
        const auto start = Clock::now();
        manager.Start();
        while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (failed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
                std::cerr << "download failed: " << failed.get() << "\n";
                break;
            }
        }
        if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            const auto r = result.get();
            ok = r.ok ? 1 : 0;
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            std::printf("download_s=%.3f verify_s=%.3f cpu_s=%.3f peak_rss_kib=%ld ok=%d\n",
                        Seconds(r.downloaded - start), Seconds(r.verified - r.downloaded), cpu,
                        usage.ru_maxrss, ok);
        }
    }
    stopLog.set_value();
    log.join();
    return ok ? 0 : 1;
}

int Md5(const std::string& file) {
    const auto start = Clock::now();
    const std::string digest = nsUtility::FileMd5(file);
    std::printf("md5_s=%.3f digest=%s\n", Seconds(Clock::now() - start), digest.c_str());
    return digest.empty() ? 1 : 0;
}

// MiB a second of `digest` over `buffer`, best of three runs (the machine is shared).
template <typename Digest>
double Throughput(const std::string& buffer, Digest digest) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        digest();
        best = std::max(best, static_cast<double>(buffer.size()) / (1 << 20) / Seconds(Clock::now() - start));
    }
    return best;
}

int Digests(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string buffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return 1;
    const double md5 =
        Throughput(buffer, [&] { nsUtility::BufferDigests(buffer.data(), buffer.size(), false); });
    const double sha256 = Throughput(buffer, [&] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
    });
    const double both =
        Throughput(buffer, [&] { nsUtility::BufferDigests(buffer.data(), buffer.size(), true); });

    auto start = Clock::now();
    const nsUtility::Digests md5Only = nsUtility::FileDigests(file, false);
    const double fileMd5 = Seconds(Clock::now() - start);
    start = Clock::now();
    const nsUtility::Digests withSha256 = nsUtility::FileDigests(file, true);
    const double fileBoth = Seconds(Clock::now() - start);
    std::printf("md5_mibs=%.0f sha256_mibs=%.0f both_mibs=%.0f file_md5_s=%.3f file_both_s=%.3f sha256=%s\n",
                md5, sha256, both, fileMd5, fileBoth, withSha256.sha256.c_str());
    return md5Only.md5.empty() || withSha256.sha256.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc == 6) return Download(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "md5" && argc == 3) return Md5(argv[2]);
    if (mode == "digests" && argc == 3) return Digests(argv[2]);
    std::cerr << "usage: bench_upgrader download <description url> <package url> <ca file> <work folder>\n"
                 "       bench_upgrader md5 <file>\n"
                 "       bench_upgrader digests <file>\n";
    return 2;
}
