// Drives FeatureClick as fast as one host thread can, with the real libtavrin2 logger spooling to
// a temporary folder, and reports:
//   - events per second, from the first call until DestoryParloStatistics has returned (by then
//     every event is in the spool file, so the figure includes the delivery thread's work);
//   - the median and 99th-percentile time of one FeatureClick call on the host's thread.
// Usage: bench_statistics [events]   (default 1000000)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ParloStatisticsApi.h"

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

}  // namespace

int main(int argc, char** argv) {
    const std::size_t events = argc > 1 ? std::stoull(argv[1]) : 1000000;
    std::string pattern = (fs::temp_directory_path() / "bench-statistics-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path folder = pattern;

    if (Initialize(Parlo_Statistics_Brand_Tz, Parlo_Statistics_Env_Real, "5.2.0", "5.2.0.1234",
                   "bench-client", "sdk-1", "", folder.string().c_str(), "bench") != 1 ||
        UserLogin("eu-west", "domain-1", "example.com", "user-1", "Bench User") != 1) {
        std::fprintf(stderr, "bench_statistics: initialisation failed\n");
        return 1;
    }

    std::vector<uint32_t> callNs(events);
    const auto start = Clock::now();
    for (std::size_t k = 0; k < events; ++k) {
        const auto before = Clock::now();
        FeatureClick("screen-share", "room-42", "conference-7", Parlo_Statistics_RoomType_1vn);
        callNs[k] = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
    }
    const auto called = Clock::now();
    DestoryParloStatistics();
    const auto delivered = Clock::now();

    const std::size_t spooled = CountEvents(folder / "events.jsonl");
    fs::remove_all(folder);

    std::sort(callNs.begin(), callNs.end());
    const double callSeconds = std::chrono::duration<double>(called - start).count();
    const double totalSeconds = std::chrono::duration<double>(delivered - start).count();
    std::printf("events sent:                 %zu\n", events);
    std::printf("events spooled:              %zu (including the sign-in event)\n", spooled);
    std::printf("events/s, calls only:        %.0f\n", static_cast<double>(events) / callSeconds);
    std::printf("events/s, until all spooled: %.0f\n", static_cast<double>(events) / totalSeconds);
    std::printf("median call:                 %.2f us\n", callNs[events / 2] / 1000.0);
    std::printf("99th percentile call:        %.2f us\n", callNs[events * 99 / 100] / 1000.0);
    return spooled == events + 1 ? 0 : 2;
}
