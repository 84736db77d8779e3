// Hoistwell: fetches the host client's update description, decides, downloads, verifies and runs the
// installer. Its only argument is the path of the parameter file the host wrote; it reports to the host
// over its status and log pipes and always exits with 0.
#include <exception>
#include <string>
#include <vector>

#include "UpgraderEntry.h"
#include "os/DebugSink.h"

int main(int argc, char** argv) {
    try {
        return UpgraderEntry::Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("Hoistwell: ") + e.what());
    } catch (...) {
        os::DebugOutput("Hoistwell: unexpected failure");
    }
    return 0;
}
