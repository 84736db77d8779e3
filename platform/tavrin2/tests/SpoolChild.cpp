// A host of the logger for the tests that kill it: spools events, says so, then waits to be killed.
// usage: tavrin2_spool_child FOLDER COLLECTOR EVENTS
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tavrin2/Logger.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string folder = argv[1];
    const int events = std::stoi(argv[3]);
    auto logger = tavrin2::Logger::Builder("child", argv[2], folder)
                      .setRetryPolicy(std::chrono::milliseconds(10), std::chrono::milliseconds(50))
                      .build();
    if (!logger) return 1;
    logger->addAttribute("host", "child");
    logger->setUserId("u-child");
    for (int n = 0; n < events; ++n) logger->i("spooled", {{"n", std::to_string(n)}});
    if (!logger->flush(std::chrono::seconds(30))) return 1;
    std::ofstream(folder + "/child.ready") << "ready\n";
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
