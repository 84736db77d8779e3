// A host for the tests of what outlives it: it loads the helper from the "Skein" folder beside it, as
// the controller does, has the stand-in tool started with one Start command, and then either unloads
// the helper and lives on, or keeps it loaded, until it is told to quit.
//   skein_test_host <unload|exit> <tool folder> <configuration folder> <control folder>
// In the control folder it writes "ready" once the tool has its record (and, with "unload", the helper
// is unloaded), and it quits once a file "quit" appears there: "exit" ends with the helper still loaded,
// as a host's exit does.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "SkeinHelperLibrary.h"
#include "testing/HelperSession.h"
#include "testing/WaitUntil.h"

namespace fs = std::filesystem;

namespace {

bool WaitFor(const fs::path& path, std::chrono::seconds timeout) {
    return testsupport::WaitUntil(
        [&] {
            std::error_code error;
            return fs::exists(path, error);
        },
        timeout, std::chrono::milliseconds(20));
}

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc != 5) {
            return 2;
        }
        const std::string mode = argv[1];
        const fs::path toolFolder = argv[2];
        const fs::path control = argv[4];
        auto library = std::make_unique<SkeinHelperLibrary>(
            (fs::canonical("/proc/self/exe").parent_path() / "Skein").string());
        if (!library->IsLoaded() ||
            !library->Initialize(testsupport::MakeConfiguration(toolFolder, argv[3]))) {
            return 3;
        }
        const std::wstring ticket = library->GetTicketID(std::wstring());
        const std::string start = "{\"type\": 10, \"selfId\": 7, \"ticketId\": \"" +
                                  std::string(ticket.begin(), ticket.end()) + "\", \"trackNo\": \"T-1\"}";
        if (!library->ParseMessage(Widen(start)) ||
            !WaitFor(toolFolder / "record-1", std::chrono::seconds(30))) {
            return 4;
        }
        if (mode == "unload") {
            library.reset();
        }
        std::ofstream(control / "ready").close();
        if (!WaitFor(control / "quit", std::chrono::seconds(60))) {
            return 5;
        }
        if (mode == "exit") {
            // Ends with the helper loaded: its objects are torn down by the process's exit.
            std::exit(0);
        }
        return 0;
    } catch (...) {
        return 6;
    }
}
