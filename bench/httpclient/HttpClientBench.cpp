// Times one large download and many small asynchronous GETs through HttpClient.
// Usage: bench_httpclient <base-url> <download-folder> <small-count>
// Prints "download_seconds=<s>" and "small_seconds=<s>".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "HttpClient.h"
#include "HttpHead.h"
#include "IResponseHandler.h"

namespace {

// One handler is shared by every request of a phase: it counts each completion, and separately
// each whose status is not REQUEST_SUCCEEDED, so Done reaching the number sent means every request
// has answered.
class CountingHandler : public IResponseHandler {
public:
    void OnResponse(RequestStatus status, const std::string& /*response*/) override {
        if (status != REQUEST_SUCCEEDED) ++m_failed;
        ++m_done;
    }
    int Done() const { return m_done; }
    int Failed() const { return m_failed; }

private:
    std::atomic<int> m_done{0};
    std::atomic<int> m_failed{0};
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Completions arrive through this thread's notification queue, as in the application.
bool PumpUntil(HttpClient& client, const CountingHandler& handler, int count) {
    // Each pump waits at most 20 ms, so the five-minute deadline is checked often; if it passes
    // first, false is returned and the caller reports a failure.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (handler.Done() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        client.PumpNotifyEvents(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <base-url> <download-folder> <small-count>\n", argv[0]);
        return 2;
    }
    try {
        std::string base = argv[1];
        std::string folder = argv[2];
        // atoi gives 0 for text that is not a number; then no small requests are sent and the
        // second PumpUntil returns true at once.
        int smallCount = std::atoi(argv[3]);
        HttpClient client(nullptr, nullptr);
        if (!client.Init()) return 1;

        // The download has its own handler so the small phase's counts start from zero.
        auto download = std::make_shared<CountingHandler>();
        HttpHead head;
        head.m_url = base + "/big.bin";
        head.m_downloadPath = folder + "/big.bin";
        auto start = std::chrono::steady_clock::now();
        client.SendRequest(head, download);
        // The download counts only if its single response arrived in time and was not a failure.
        if (!PumpUntil(client, *download, 1) || download->Failed() != 0) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
        double downloadSeconds = SecondsSince(start);
        // The served file is expected at www beside the download folder; file_size throws if
        // either file is missing, which lands in the catch and exits with 1.
        if (std::filesystem::file_size(head.m_downloadPath) !=
            std::filesystem::file_size(folder + "/../www/big.bin")) {
            std::fprintf(stderr, "download size differs\n");
            return 1;
        }

        auto small = std::make_shared<CountingHandler>();
        start = std::chrono::steady_clock::now();
        // All small requests are queued before any pumping, so the timing covers them in flight
        // together; the i query makes each URL distinct.
        for (int i = 0; i < smallCount; ++i) {
            HttpHead get;
            get.m_url = base + "/small.txt?i=" + std::to_string(i);
            client.SendRequest(get, small);
        }
        if (!PumpUntil(client, *small, smallCount) || small->Failed() != 0) {
            std::fprintf(stderr, "small requests failed: %d\n", small->Failed());
            return 1;
        }
        double smallSeconds = SecondsSince(start);
        // Uninit is reached only on the success path; every failure returns before it.
        client.Uninit();
        std::printf("download_seconds=%.3f\nsmall_seconds=%.3f\n", downloadSeconds, smallSeconds);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
