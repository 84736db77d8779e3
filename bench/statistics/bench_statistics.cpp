// Drives FeatureClick as fast as one host thread can, with the real libtavrin2 logger spooling to a
// temporary folder and posting to the reference server's event intake (in this process, on
// 127.0.0.1), and reports:
//   - events per second to the spool, from the first call until the last event is in the spool
//     file, with posting running alongside, and the same without posting (measured first, in the
//     same run);
//   - the median, 99th and 99.9th percentile time of one FeatureClick call on the host's thread,
//     also in a hostile phase: the collector refusing connections, the spool at its cap, and the
//     X server stopped (SIGSTOP) while a refresh of the attributes waits on it;
//   - bytes on the wire per event for OTLP bodies, gzip-compressed and plain;
//   - the spool's bytes per event;
//   - the delivery rate: events the reference server had acknowledged and kept, per second from the
//     first call until the last arrived (a fresh logger on the same spool posts what the statistics
//     object's flush time-out left, as the host's next run would).
// Usage: bench_statistics [events]   (default 200000; the spool's 64 MiB cap holds about 240000)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DevServer.h"
#include "ParloStatistics.h"
#include "ParloStatisticsApi.h"
#include "tavrin2/Logger.h"
#include "testing/XvfbDisplay.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Event lines only; the context lines that carry the attributes are not events.
std::size_t CountEvents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::size_t events = 0;
    for (std::string line; std::getline(in, line);)
        events += line.find("\"seq\":") != std::string::npos ? 1 : 0;
    return events;
}

// Whether the spool's last line is the event numbered `seq` (the host's calls are numbered in order).
bool LastLineIsEvent(const fs::path& file, std::size_t seq) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(in.tellg());
    if (size <= 0) return false;
    const std::streamoff tail = std::min<std::streamoff>(size, 4096);
    std::string text(static_cast<std::size_t>(tail), '\0');
    in.seekg(size - tail);
    in.read(text.data(), tail);
    const auto start = text.rfind('\n', text.size() - 2);
    const std::string last = start == std::string::npos ? text : text.substr(start + 1);
    return last.find("\"seq\":" + std::to_string(seq) + ",") != std::string::npos;
}

struct CallPhase {
    double callsPerSecond = 0;    // calls only
    double spooledPerSecond = 0;  // until DestoryParloStatistics has returned
    double medianUs = 0;
    double p99Us = 0;
    double p999Us = 0;
    std::size_t spooled = 0;
    uint64_t spoolBytes = 0;
};

// Sends `events` FeatureClicks through a fresh statistics object spooling to `folder`, posting to
// `collector` unless it is empty.
bool RunCalls(std::size_t events, const fs::path& folder, const std::string& collector, CallPhase& phase,
              Clock::time_point& start) {
    if (Initialize(Parlo_Statistics_Brand_Tz, Parlo_Statistics_Env_Real, "5.2.0", "5.2.0.1234",
                   "bench-client", "sdk-1", collector.c_str(), folder.string().c_str(), "bench") != 1 ||
        UserLogin("eu-west", "domain-1", "example.com", "user-1", "Bench User") != 1) {
        std::fprintf(stderr, "bench_statistics: initialisation failed\n");
        return false;
    }
    std::vector<uint32_t> callNs(events);
    start = Clock::now();
    for (std::size_t k = 0; k < events; ++k) {
        const auto before = Clock::now();
        FeatureClick("screen-share", "room-42", "conference-7", Parlo_Statistics_RoomType_1vn);
        callNs[k] = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
    }
    const auto called = Clock::now();
    // Spooled when the last event is the spool's last line; destroying the object would add the
    // poster's flush time-out.
    while (!LastLineIsEvent(folder / "events.jsonl", events + 1))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto spooledAt = Clock::now();
    DestoryParloStatistics();
    std::sort(callNs.begin(), callNs.end());
    phase.callsPerSecond =
        static_cast<double>(events) / std::chrono::duration<double>(called - start).count();
    phase.spooledPerSecond =
        static_cast<double>(events) / std::chrono::duration<double>(spooledAt - start).count();
    phase.medianUs = callNs[events / 2] / 1000.0;
    phase.p99Us = callNs[events * 99 / 100] / 1000.0;
    phase.p999Us = callNs[events * 999 / 1000] / 1000.0;
    phase.spooled = CountEvents(folder / "events.jsonl");
    phase.spoolBytes = fs::file_size(folder / "events.jsonl");
    return true;
}

// The host's thread must never wait, whatever the collector, the disk or the display do: the aims of
// one call in every phase, and of the calls' rate with posting on.
constexpr double kMedianAimUs = 1;
constexpr double kP999AimUs = 50;
constexpr double kPostingCallsAimPerSecond = 400000;

void PrintCallTimes(const CallPhase& phase) {
    std::printf("  median call:                 %.2f us (aim <= %.0f us)\n", phase.medianUs, kMedianAimUs);
    std::printf("  99th percentile call:        %.2f us\n", phase.p99Us);
    std::printf("  99.9th percentile call:      %.2f us (aim <= %.0f us)\n", phase.p999Us, kP999AimUs);
}

// A `callsAim` of 0: the calls' rate has no aim in this phase.
void Print(const char* name, const CallPhase& phase, double callsAim) {
    std::printf("%s\n", name);
    if (callsAim > 0)
        std::printf("  events/s, calls only:        %.0f (aim >= %.0f)\n", phase.callsPerSecond, callsAim);
    else
        std::printf("  events/s, calls only:        %.0f\n", phase.callsPerSecond);
    std::printf("  events/s, until all spooled: %.0f\n", phase.spooledPerSecond);
    PrintCallTimes(phase);
}

void Percentiles(std::vector<uint32_t>& callNs, CallPhase& phase) {
    std::sort(callNs.begin(), callNs.end());
    phase.medianUs = callNs[callNs.size() / 2] / 1000.0;
    phase.p99Us = callNs[callNs.size() * 99 / 100] / 1000.0;
    phase.p999Us = callNs[callNs.size() * 999 / 1000] / 1000.0;
}

// Fills `folder`'s spool up to its default cap, so that every later append trims.
void FillSpool(const fs::path& folder) {
    auto logger = tavrin2::Logger::Builder("bench", "", folder.string()).build();
    for (int k = 0; k < 280000; ++k) logger->i("PARLOSTATISTICS-FeatureClick", {{"feature", "filler"}});
    logger->flush(std::chrono::minutes(2));
}

// The hostile phase: FeatureClick through a statistics object whose collector refuses every
// connection and whose spool is at its cap, while a refresh waits on a stopped X server.
bool RunHostile(std::size_t events, const fs::path& folder, DevServer& server, CallPhase& phase) {
    testsupport::XvfbDisplay xvfb;
    if (!xvfb.Ready()) {
        std::fprintf(stderr, "bench_statistics: Xvfb would not start; hostile phase left out\n");
        return false;
    }
    xvfb.UseForThisProcess();
    FillSpool(folder);
    DevFault refuse;
    refuse.refuse = true;
    server.State().SetFault(DevEndpoint::Events, refuse);
    const std::string collector = server.BaseUrl() + server.Routes().eventsPath;
    auto stats = statistics::ParloStatistics::Create(1, 1, "5.2.0", "5.2.0.1234", "bench-client", "sdk-1",
                                                     collector.c_str(), folder.string().c_str(), "bench",
                                                     statistics::ProbeSources::System());
    if (!stats || stats->UserLogin("eu-west", "domain-1", "example.com", "user-1", "Bench User") != 1)
        return false;
    xvfb.Pause();
    // What a display watcher does on a change; it waits on the stopped server until it goes on.
    std::thread refresh([&] { stats->OnEnvironmentChanged(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint32_t> callNs(events);
    const auto start = Clock::now();
    for (std::size_t k = 0; k < events; ++k) {
        const auto before = Clock::now();
        stats->FeatureClick("screen-share", "room-42", "conference-7", 1);
        callNs[k] = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
    }
    phase.callsPerSecond =
        static_cast<double>(events) / std::chrono::duration<double>(Clock::now() - start).count();
    xvfb.Resume();
    refresh.join();
    stats.reset();
    server.State().ClearFaults();
    Percentiles(callNs, phase);
    return true;
}

// Bytes of acknowledged OTLP bodies per event, as sent.
double OtlpBytesPerEvent(const fs::path& folder, const std::string& otlp, bool gzip) {
    auto logger = tavrin2::Logger::Builder("bench", otlp, folder.string()).setCompression(gzip).build();
    logger->addAttribute("brand", "tz");
    logger->addAttribute("cpu", "Intel(R) Core(TM) i7-1185G7 @ 3.00GHz");
    logger->setUserId("user-1");
    for (int k = 0; k < 20000; ++k)
        logger->i("PARLOSTATISTICS-FeatureClick", {{"feature", "screen-share"},
                                                   {"roomId", "room-42"},
                                                   {"conferenceId", "conference-7"},
                                                   {"roomType", "1vn"},
                                                   {"timestamp", "1797200000"}});
    logger->flushPosted(std::chrono::minutes(2));
    const auto stats = logger->stats();
    return stats.posted == 0 ? 0 : static_cast<double>(stats.postedBytes) / static_cast<double>(stats.posted);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t events = argc > 1 ? std::stoull(argv[1]) : 200000;
    std::string pattern = (fs::temp_directory_path() / "bench-statistics-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root = pattern;
    DevServer server("");
    if (!server.Start()) return 1;
    const std::string collector = server.BaseUrl() + server.Routes().eventsPath;

    // The same calls without posting first, as the yardstick for the cost of posting alongside.
    CallPhase spoolOnly;
    CallPhase posting;
    Clock::time_point start;
    if (!RunCalls(events, root / "spool-only", "", spoolOnly, start)) return 1;
    if (!RunCalls(events, root / "posting", collector, posting, start)) return 1;
    const std::size_t postedDuringCalls = server.State().Events().EventCount();

    // What the flush time-out left is posted by the next logger on the spool.
    bool delivered = false;
    {
        auto logger = tavrin2::Logger::Builder("bench", collector, (root / "posting").string()).build();
        delivered = logger && logger->flushPosted(std::chrono::minutes(10));
    }
    const auto deliveredAt = Clock::now();
    const std::size_t arrived = server.State().Events().EventCount();

    CallPhase hostile;
    const bool hostileRan = RunHostile(events, root / "hostile", server, hostile);
    const std::string otlp = server.BaseUrl() + server.Routes().otlpLogsPath;
    const double gzipBytes = OtlpBytesPerEvent(root / "otlp-gzip", otlp, true);
    const double plainBytes = OtlpBytesPerEvent(root / "otlp-plain", otlp, false);
    server.Stop();
    fs::remove_all(root);

    std::printf("events sent per phase:         %zu\n", events);
    Print("spool only:", spoolOnly, 0);
    Print("posting on:", posting, kPostingCallsAimPerSecond);
    std::printf("posting on / spool only:       %.2f (time until all spooled; no aim: the cost of posting)\n",
                spoolOnly.spooledPerSecond / posting.spooledPerSecond);
    std::printf("spool bytes per event:         %.1f\n",
                static_cast<double>(posting.spoolBytes) / static_cast<double>(posting.spooled));
    std::printf("posted while spooling:         %zu\n", postedDuringCalls);
    std::printf("events at the server:          %zu\n", arrived);
    std::printf("delivery rate:                 %.0f events/s (first call to last arrival)\n",
                static_cast<double>(arrived) / std::chrono::duration<double>(deliveredAt - start).count());
    if (hostileRan) {
        std::printf("collector refusing, spool at its cap, X server stopped during a refresh:\n");
        std::printf("  events/s, calls only:        %.0f\n", hostile.callsPerSecond);
        PrintCallTimes(hostile);
    }
    std::printf("OTLP bytes on the wire/event:  %.1f gzip, %.1f plain\n", gzipBytes, plainBytes);
    const bool complete = spoolOnly.spooled == events + 1 && posting.spooled == events + 1;
    return complete && delivered && arrived == events + 1 ? 0 : 2;
}
