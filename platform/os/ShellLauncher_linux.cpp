/*
 * Opens a program file the way a desktop shell would. IsWindowsProgram checks the start of the
 * file for a DOS header and then for the PE signature at the offset that header gives. Start sends
 * such files to the first executable "wine" in PATH, and runs every other file directly; both
 * cases go through Process::Spawn, which returns an attached child.
 */
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "os/DebugSink.h"
#include "os/ShellLauncher.h"

namespace os {
namespace {

// The first executable file called `name` in PATH; empty when there is none.
std::string FindInPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    // When PATH is unset, a fixed list of system folders is searched.
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') {
            continue;  // a relative PATH entry would depend on the working folder
        }
        std::string candidate = std::string(folder) + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

bool ShellLauncher::IsWindowsProgram(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 64> dos{};
    // A file shorter than 64 bytes fails the read and counts as not Windows.
    if (!in.read(reinterpret_cast<char*>(dos.data()), dos.size()) || dos[0] != 'M' || dos[1] != 'Z') {
        return false;
    }
    const uint32_t peOffset =
        dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 | static_cast<uint32_t>(dos[0x3f]) << 24;
    std::array<char, 4> signature{};
    // An offset past the end of the file makes the read below fail, so the result is false.
    in.seekg(peOffset);
    return in.read(signature.data(), signature.size()) &&
           std::string_view(signature.data(), 4) == std::string_view("PE\0\0", 4);
}

Process ShellLauncher::Start(const std::string& path, const std::vector<std::string>& args) {
    if (!IsWindowsProgram(path)) {
        return Process::Spawn(path, args);
    }
    const std::string wine = FindInPath("wine");
    if (wine.empty()) {
        DebugOutput("ShellLauncher: no wine in PATH to start " + path);
        return {};
    }
    // Wine's argv becomes wine, then the program path, then `args`.
    std::vector<std::string> wineArgs{path};
    wineArgs.insert(wineArgs.end(), args.begin(), args.end());
    return Process::Spawn(wine, wineArgs);
}

}  // namespace os
