// Prints "host: status download=D install=I" for each status record, "host: log error|info TEXT" for
// each log record (a log line with line ends is printed as several lines), and finally
// "host: Hoistwell exited with code N".

#include "UpdateRoad.h"

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "HostConsole.h"
#include "HostUpdateSettings.h"
#include "os/LocalSocket.h"
#include "os/Paths.h"
#include "os/Process.h"
#include "os/Registry.h"
#include "os/Utf8.h"

namespace {

// A status record is two little-endian 32-bit values: download first, then install.
constexpr size_t kStatusRecordSize = 8;
// A log record is a 32-bit level followed by 512 bytes holding up to 256 UTF-16LE units, ended
// early by a zero unit.
constexpr size_t kLogRecordSize = 516;
// How long the host keeps retrying each pipe before giving up.
constexpr auto kConnectWindow = std::chrono::seconds(15);

// Assembles the value from little-endian bytes, so the result does not depend on the host's byte
// order or on alignment.
int32_t ReadInt32(const uint8_t* bytes) {
    return static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                                uint32_t{bytes[3]} << 24);
}

// The NUL-terminated UTF-16LE text of a log record, as UTF-8.
std::string LogText(const std::array<uint8_t, kLogRecordSize>& record) {
    std::wstring text;
    for (size_t i = 4; i + 1 < record.size(); i += 2) {
        const uint32_t unit = record[i] | uint32_t{record[i + 1]} << 8;
        if (unit == 0) break;
        // A high surrogate takes the following unit as its low half and skips it. Example: D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < record.size()) {
            const uint32_t low = record[i + 2] | uint32_t{record[i + 3]} << 8;
            text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            i += 2;
        } else {
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
    return os::ToUtf8(text);
}

// Waits for the upgrader to serve `pipe`, as long as it runs.
os::LocalSocket ConnectWhileRunning(const std::wstring& pipe, os::Process& upgrader) {
    const auto until = std::chrono::steady_clock::now() + kConnectWindow;
    while (std::chrono::steady_clock::now() < until) {
        // Each attempt waits up to its own time-out. A failed attempt after the upgrader has
        // exited ends the wait early, so an upgrader that dies does not cost the whole window.
        if (auto socket = os::LocalSocket::Connect(pipe, 200); socket.IsValid()) return socket;
        if (!upgrader.IsRunning()) break;
    }
    return {};
}

void PrintLogRecords(os::LocalSocket& socket) {
    std::array<uint8_t, kLogRecordSize> record{};
    // Reads whole records with no time-out until a read does not come back Ok.
    while (socket.ReadExact(record.data(), record.size(), -1) == os::IoStatus::Ok) {
        const int32_t level = ReadInt32(record.data());
        const std::string prefix = std::string("host: log ") + (level == 3   ? "error "
                                                                : level == 5 ? "info "
                                                                             : "?");
        // A text holding line ends is split, so every printed line keeps the level prefix.
        std::istringstream lines(LogText(record));
        for (std::string line; std::getline(lines, line);) HostConsole::Print(prefix + line);
    }
}

void PrintStatusRecords(os::LocalSocket& socket) {
    std::array<uint8_t, kStatusRecordSize> record{};
    while (socket.ReadExact(record.data(), record.size(), -1) == os::IoStatus::Ok) {
        HostConsole::Print("host: status download=" + std::to_string(ReadInt32(record.data())) +
                           " install=" + std::to_string(ReadInt32(record.data() + 4)));
    }
}

// A private folder for the parameter file, removed with it.
class ParameterFolder {
public:
    ParameterFolder() {
        std::string pattern = os::Paths::TempFolder() + "kestrel-update-XXXXXX";
        // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access; on
        // failure Path stays empty.
        if (::mkdtemp(pattern.data())) m_path = pattern;
    }
    ~ParameterFolder() {
        std::error_code ec;
        // Removes the parameter file together with its folder.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    ParameterFolder(const ParameterFolder&) = delete;
    ParameterFolder& operator=(const ParameterFolder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

int RunUpdateRoad(const std::vector<std::string>& args) {
    const std::string hostPath = os::Paths::ExecutablePath();
    const std::filesystem::path hostDir = os::Paths::FolderOf(hostPath);
    std::filesystem::path settingsFile = hostDir / "host-settings.json";
    // Only exactly "--settings FILE" or no arguments are accepted.
    if (args.size() == 2 && args[0] == "--settings") {
        settingsFile = args[1];
    } else if (!args.empty()) {
        std::cerr << "usage: KESTREL update [--settings FILE]\n";
        return 2;
    }
    std::string error;
    const auto settings = HostUpdateSettings::Load(settingsFile, hostDir, error);
    if (!settings) {
        std::cerr << "KESTREL: " << error << '\n';
        return 2;
    }

    const os::Registry registry = os::Registry::Default();
    // Both registry values are written before the upgrader is started; the version is written only
    // when the parameters carry version text.
    if (const auto version = settings->Version()) {
        registry.WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version", os::FromUtf8(*version));
    }
    registry.WriteString(os::RegistryHive::CurrentUser, L"SOFTWARE\\Pinemark\\Moonfield", L"InstallPath",
                         os::FromUtf8(hostDir.string()));

    // The folder is destroyed only when this function returns, which is after the upgrader has
    // ended, so the parameter file exists for the upgrader's whole run.
    ParameterFolder folder;
    if (folder.Path().empty()) {
        std::cerr << "KESTREL: cannot create a folder for the parameter file\n";
        return 1;
    }
    const std::string parameterFile = folder.Path() + "/parameters.json";
    {
        // The file may carry a proxy password: readable by its owner only.
        std::ofstream(parameterFile).close();
        // This overload throws on failure, and main reports it; the file is still empty at that
        // point.
        std::filesystem::permissions(parameterFile,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
        std::ofstream(parameterFile, std::ios::binary | std::ios::trunc) << settings->ParameterFileText();
    }

    // The parameter file path is the only argument.
    os::Process upgrader = os::Process::Spawn(settings->upgraderPath.string(), {parameterFile});
    if (!upgrader.IsValid()) {
        std::cerr << "KESTREL: cannot start " << settings->upgraderPath << '\n';
        return 1;
    }
    const std::wstring brand = os::FromUtf8(settings->Brand());
    HostConsole::Print("host: started Hoistwell (brand " + settings->Brand() + ")");

    // The log pipe first: the upgrader creates the status pipe only after its first log line.
    os::LocalSocket logPipe = ConnectWhileRunning(L"\\\\.\\pipe\\VelmoUpgraderLogPipe_" + brand, upgrader);
    if (!logPipe.IsValid()) HostConsole::Print("host: no log pipe");
    // The log pipe is read on its own thread while this thread reads the status pipe. logPipe is
    // declared before the thread, so it outlives the thread that reads it by reference.
    std::jthread logReader([&logPipe] { PrintLogRecords(logPipe); });
    os::LocalSocket statusPipe = ConnectWhileRunning(L"\\\\.\\pipe\\VelmoUpgraderPipe_" + brand, upgrader);
    if (!statusPipe.IsValid()) HostConsole::Print("host: no status pipe");
    PrintStatusRecords(statusPipe);

    // The log reader is joined only after the upgrader has ended, so every log line is printed
    // before the exit line. A missing exit code prints -1.
    upgrader.Wait(-1);
    logReader.join();
    HostConsole::Print("host: Hoistwell exited with code " +
                       std::to_string(upgrader.ExitCode().value_or(-1)));
    // Returns 0 whatever the upgrader's exit code is; that code is only printed.
    return 0;
}
