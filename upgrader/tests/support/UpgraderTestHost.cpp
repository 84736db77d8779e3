/*
 * Plays the host's side of the upgrader's two named pipes in tests: it decodes status and log
 * records from their wire bytes, reads each pipe on its own thread, and runs Hoistwell against a
 * parameter file. ConnectWhile retries a pipe until it is served, and ReadRecords cuts the stream
 * into fixed-size records; both stop on a shared atomic flag or a deadline. UseTestFolders runs
 * before any pipe use, as ProcessLog and RunUpgrader call it first.
 */
#include "UpgraderTestHost.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "UpgraderSettings.h"
#include "os/LocalSocket.h"
#include "os/Process.h"
#include "os/Utf8.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

using Clock = std::chrono::steady_clock;

// A status record is two little-endian int32 values, download then install.
constexpr size_t kStatusSize = 8;
// A log record is a 4-byte level followed by 512 bytes, that is 256 UTF-16 units, of text.
constexpr size_t kLogSize = 516;
constexpr auto kRunLimit = std::chrono::seconds(40);

int32_t Int32At(const uint8_t* bytes) {
    return static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                                uint32_t{bytes[3]} << 24);
}

std::wstring LogPipeName(const std::wstring& brand) { return L"\\\\.\\pipe\\VelmoUpgraderLogPipe_" + brand; }
std::wstring StatusPipeName(const std::wstring& brand) { return L"\\\\.\\pipe\\VelmoUpgraderPipe_" + brand; }

// Reads whole records of `size` bytes until the end of the stream, `stop`, or `deadline`.
template <typename OnRecord>
void ReadRecords(os::LocalSocket& socket, size_t size, const std::atomic<bool>& stop,
                 Clock::time_point deadline, OnRecord onRecord) {
    std::string pending;
    char buffer[4096];
    while (!stop && Clock::now() < deadline) {
        // Each read waits at most 100 ms, so stop and the deadline are checked that often. A count
        // of 0 means the stream has ended, and a negative count is retried.
        const long count = socket.ReadSome(buffer, sizeof buffer, 100);
        if (count == 0) return;
        if (count < 0) continue;
        pending.append(buffer, static_cast<size_t>(count));
        // Partial records stay in `pending` across reads. For example, 12 bytes with size 8 hand
        // on one record and keep 4 bytes for the next read.
        while (pending.size() >= size) {
            onRecord(reinterpret_cast<const uint8_t*>(pending.data()));
            pending.erase(0, size);
        }
    }
}

os::LocalSocket ConnectWhile(const std::wstring& pipe, const std::atomic<bool>& stop, os::Process* process,
                             Clock::time_point deadline) {
    while (!stop && Clock::now() < deadline) {
        if (auto socket = os::LocalSocket::Connect(pipe, 100); socket.IsValid()) return socket;
        // Gives up once the watched program has exited, since it can no longer serve the pipe. An
        // invalid socket is returned then, as on stop or deadline.
        if (process && !process->IsRunning()) break;
    }
    return {};
}

}  // namespace

StatusLine DecodeStatus(const uint8_t* record) { return {Int32At(record), Int32At(record + 4)}; }

LogLine DecodeLog(const uint8_t* record) {
    std::wstring text;
    for (size_t i = 4; i + 1 < kLogSize; i += 2) {
        const uint32_t unit = record[i] | uint32_t{record[i + 1]} << 8;
        if (unit == 0) break;
        // A high surrogate is joined with the next unit into one code point: 0xD83D then 0xDE00
        // give 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < kLogSize) {
            const uint32_t low = record[i + 2] | uint32_t{record[i + 3]} << 8;
            text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            i += 2;
        } else {
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
    return {Int32At(record), os::ToUtf8(text)};
}

void UseTestFolders() {
    // Both are function-local statics, so the environment is set once per process and the folder
    // lives until exit.
    static TempFolder folder;
    static const bool done = [] {
        for (const char* name : {"runtime", "config", "tmp"}) {
            std::filesystem::create_directories(folder / name);
        }
        std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
        return true;
    }();
    (void)done;
}

std::wstring UniqueBrand() {
    static std::atomic<int> counter{0};
    return L"t" + std::to_wstring(::getpid()) + L"_" + std::to_wstring(++counter);
}

LogPipeReader::LogPipeReader(const std::wstring& brand, bool leave)
    : m_thread([this, pipe = LogPipeName(brand), leave] { Run(pipe, leave); }) {}

LogPipeReader::~LogPipeReader() {
    m_stop = true;
    m_thread.join();
}

void LogPipeReader::Run(std::wstring pipe, bool leave) {
    const auto deadline = Clock::now() + std::chrono::hours(1);
    os::LocalSocket socket = ConnectWhile(pipe, m_stop, nullptr, deadline);
    // With `leave`, the connection is closed right after it is made, before any record is read.
    if (leave) socket.Close();
    ReadRecords(socket, kLogSize, m_stop, deadline, [this](const uint8_t* record) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(DecodeLog(record));
    });
    m_ended = true;
}

std::vector<LogLine> LogPipeReader::Lines() const { return LinesFrom(0); }

std::vector<LogLine> LogPipeReader::LinesFrom(size_t from) const {
    std::lock_guard lock(m_mutex);
    if (from >= m_lines.size()) return {};
    return {m_lines.begin() + static_cast<long>(from), m_lines.end()};
}

size_t LogPipeReader::Count() const {
    std::lock_guard lock(m_mutex);
    return m_lines.size();
}

bool LogPipeReader::WaitForText(size_t from, std::string_view text, int timeoutMs) const {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        for (const auto& line : LinesFrom(from)) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < until);
    return false;
}

bool LogPipeReader::WaitForEnd(int timeoutMs) const {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_ended && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_ended;
}

LogPipeReader& ProcessLog() {
    UseTestFolders();
    // The brand is made once and stored in the process-wide settings before the reader is built,
    // so the reader and the upgrader's units use one pipe name.
    static const std::wstring brand = [] {
        UpgraderSettings::Instance().brand = UniqueBrand();
        return UpgraderSettings::Instance().brand;
    }();
    static LogPipeReader reader(brand);
    return reader;
}

std::string UpgraderRun::LogText() const {
    std::string text;
    for (const auto& line : log) text += std::to_string(line.level) + " " + line.text + "\n";
    return text;
}

bool UpgraderRun::Logged(std::string_view text) const {
    for (const auto& line : log) {
        if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
}

UpgraderProcess::UpgraderProcess(const std::string& parameterFile, const std::wstring& brand,
                                 const UpgraderRunOptions& options) {
    // The log reader starts before the program, so it is already retrying when the upgrader serves
    // the pipe. With Absent no reader exists, and Log returns nothing.
    if (options.logHost != LogHost::Absent) m_log.emplace(brand, options.logHost == LogHost::Leaves);
    m_process =
        os::Process::Spawn(options.program.empty() ? HOISTWELL_PATH : options.program, {parameterFile});
    if (!m_process.IsValid()) return;
    m_statusReader = std::thread(&UpgraderProcess::ReadStatus, this, StatusPipeName(brand), options.killWhen);
}

UpgraderProcess::~UpgraderProcess() {
    Kill();
    m_stop = true;
    if (m_statusReader.joinable()) m_statusReader.join();
}

void UpgraderProcess::ReadStatus(const std::wstring& pipe,
                                 std::function<bool(const std::vector<StatusLine>&)> killWhen) {
    const auto deadline = Clock::now() + std::chrono::hours(1);
    // Passing the process lets the connect loop give up if the program exits without serving the
    // status pipe.
    os::LocalSocket status = ConnectWhile(pipe, m_stop, &m_process, deadline);
    ReadRecords(status, kStatusSize, m_stop, deadline, [&](const uint8_t* record) {
        std::vector<StatusLine> sofar;
        {
            std::lock_guard lock(m_mutex);
            m_status.push_back(DecodeStatus(record));
            // Records are copied under the lock and killWhen is asked outside it, so a slow
            // predicate never blocks Status.
            sofar = m_status;
        }
        // Terminate's result is kept, so killWhen is no longer asked once a kill has succeeded.
        if (killWhen && !m_killedOnStatus && killWhen(sofar)) m_killedOnStatus = m_process.Terminate();
    });
    m_statusEnded = true;
}

void UpgraderProcess::Kill() {
    if (!m_process.IsValid()) return;
    // Wait(0) tells whether the program has already ended; the Wait(-1) after it reaps the program
    // either way.
    if (!m_process.Wait(0)) m_process.Terminate();
    m_process.Wait(-1);
}

std::vector<StatusLine> UpgraderProcess::Status(int timeoutMs) const {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_statusEnded && m_process.IsValid() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(m_mutex);
    return m_status;
}

std::vector<LogLine> UpgraderProcess::Log(int timeoutMs) const {
    if (!m_log) return {};
    if (timeoutMs > 0) m_log->WaitForEnd(timeoutMs);
    return m_log->Lines();
}

UpgraderRun RunUpgrader(const std::string& parameters, const std::wstring& brand, LogHost logHost) {
    return RunUpgrader(parameters, brand, UpgraderRunOptions{.logHost = logHost});
}

UpgraderRun RunUpgrader(const std::string& parameters, const std::wstring& brand,
                        const UpgraderRunOptions& options) {
    UseTestFolders();
    UpgraderRun run;
    TempFolder folder;
    const std::string file = (folder / "parameters.json").string();
    std::ofstream(file, std::ios::binary) << parameters;
    {
        // Leaving this scope kills and reaps the program and joins its status thread before the
        // parameter file is checked.
        UpgraderProcess upgrader(file, brand, options);
        if (!upgrader.IsStarted()) return run;
        // The program gets kRunLimit, 40000 ms, before it is killed. After that, status and log
        // each wait up to 5000 ms for their pipes to end.
        if (!upgrader.Wait(static_cast<int>(std::chrono::milliseconds(kRunLimit).count()))) upgrader.Kill();
        run.status = upgrader.Status();
        run.killed = upgrader.KilledOnStatus();
        run.exitCode = upgrader.ExitCode();
        run.log = upgrader.Log(5000);
    }
    run.parameterFileGone = !std::filesystem::exists(file);
    return run;
}
