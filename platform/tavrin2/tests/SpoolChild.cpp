// A host of the logger for the tests that kill it or share its spool folder with it.
// usage: tavrin2_spool_child FOLDER COLLECTOR EVENTS [MODE]
//  no MODE: spools EVENTS events, says so ("child.ready"), then waits to be killed;
//  "trim": with a 64 KiB spool, posts a first 100 events ("child.posted"), waits for "child.go",
//      then spools EVENTS larger ones in small batches, says so and waits to be killed;
//  "append": spools one event, says so, waits for "child.go", then spools EVENTS more and ends.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "os/Process.h"
#include "tavrin2/Logger.h"

namespace {

void Say(const std::string& folder, const char* what) { std::ofstream(folder + "/" + what) << what << '\n'; }

void WaitForGo(const std::string& folder) {
    while (!std::filesystem::exists(folder + "/child.go"))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    const std::string folder = argv[1];
    const int events = std::stoi(argv[3]);
    const std::string mode = argc == 5 ? argv[4] : "";
    std::ofstream(folder + "/child.pid") << os::Process::CurrentId() << '\n';
    auto builder = tavrin2::Logger::Builder("child", argv[2], folder)
                       .setRetryPolicy(std::chrono::milliseconds(10), std::chrono::milliseconds(50));
    if (mode == "trim") builder.setSpoolCap(64 * 1024);
    auto logger = builder.build();
    if (!logger) return 1;
    logger->addAttribute("host", "child");
    logger->setUserId("u-child");
    int n = 0;
    if (mode == "trim") {
        for (; n < 100; ++n) logger->i("spooled", {{"n", std::to_string(n)}});
        if (!logger->flushPosted(std::chrono::seconds(30))) return 1;
        Say(folder, "child.posted");
        WaitForGo(folder);
        // In small batches, so that making room keeps some of them.
        for (const int end = n + events; n < end; ++n) {
            logger->i("spooled", {{"n", std::to_string(n)}, {"padding", std::string(200, 'p')}});
            if (n % 20 == 0 && !logger->flush(std::chrono::seconds(30))) return 1;
        }
    } else if (mode == "append") {
        logger->i("spooled", {{"n", std::to_string(n++)}});
        if (!logger->flush(std::chrono::seconds(30))) return 1;
        Say(folder, "child.ready");
        WaitForGo(folder);
        for (const int end = n + events; n < end; ++n) logger->i("spooled", {{"n", std::to_string(n)}});
        return logger->flush(std::chrono::seconds(30)) ? 0 : 1;
    } else {
        for (; n < events; ++n) logger->i("spooled", {{"n", std::to_string(n)}});
    }
    if (!logger->flush(std::chrono::seconds(30))) return 1;
    Say(folder, "child.ready");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
