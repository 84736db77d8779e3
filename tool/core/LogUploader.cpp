/*
 * Runs one upload as a fixed sequence. It checks the storage address, stamps the local date and
 * time, and packs the log folder into a zip named from that stamp. It then sends the mapped zip in
 * one request with the cookie, identity headers, limits and a per-transfer network watch, tells
 * the helper over the named pipe on success, and deletes the zip. The packer and the progress
 * callback both poll the atomic cancel flags. Static helpers clear packages left by killed runs
 * and format the left-out detail and the progress percent.
 */
#include "LogUploader.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "CSingleton.h"
#include "HTTPConnection.h"
#include "IToolUi.h"
#include "Network.h"
#include "SkeinConfiguration.h"
#include "SkeinEnv.h"
#include "SkeinParser.h"
#include "StringConvert.h"
#include "ToolNamedPipeSender.h"
#include "UploadPath.h"
#include "ZipHelper.h"
#include "net/IdentityHeaders.h"
#include "os/DebugSink.h"

namespace {

constexpr int kStepMs = 10;

struct LocalStamp {
    std::wstring date;  // yyyymmdd
    std::wstring time;  // hhmmss
};

LocalStamp NowLocal() {
    // std::localtime shares one buffer per process; the lock keeps two callers from mixing results.
    static std::mutex s_mutex;
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    {
        std::lock_guard lock(s_mutex);
        parts = *std::localtime(&now);
    }
    wchar_t date[16];
    wchar_t time[16];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the results are 8 and 6
    // digits, well inside the 16-character buffers.
    std::swprintf(date, std::size(date), L"%4d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
    std::swprintf(time, std::size(time), L"%02d%02d%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    return {date, time};
}

// The storage server's address must name its scheme: libcurl would otherwise guess one.
bool IsHttpAddress(const std::string& address) {
    const auto startsWith = [&address](std::string_view prefix) {
        return address.size() > prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), address.begin(),
                          [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    };
    return startsWith("http://") || startsWith("https://");
}

// The names the uploader gives its zips: 14 digits, then ".zip" (".zip.part" while being written).
bool IsPackageName(const std::string& name) {
    constexpr size_t kDigits = 14;
    // Example: "12345678901234.zip" passes, while 13 digits followed by ".zip" leaves "zip" after
    // position 14 and fails.
    if (name.size() <= kDigits) {
        return false;
    }
    const std::string rest = name.substr(kDigits);
    return (rest == ".zip" || rest == ".zip.part") &&
           std::all_of(name.begin(), name.begin() + kDigits, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void LogUploader::SetNetworkCheck(NetworkWatch::Check check) { m_networkCheck = std::move(check); }

void LogUploader::RemoveLeftovers(const std::wstring& tempDirectory) {
    namespace fs = std::filesystem;
    try {
        std::error_code error;
        // With an error_code, a missing or unreadable folder ends the loop at once instead of
        // throwing.
        for (const fs::directory_entry& entry :
             fs::directory_iterator(WStringToString(tempDirectory), error)) {
            // Links are left alone even when they point at a regular file with a matching name.
            if (entry.is_regular_file(error) && !entry.is_symlink(error) &&
                IsPackageName(entry.path().filename().string())) {
                os::DebugOutput("[LogUploader] removing a package left by an earlier run: " +
                                entry.path().string());
                fs::remove(entry.path(), error);
            }
        }
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[LogUploader] cannot clear the temp folder: ") + e.what());
    }
}

// The network check defaults to the platform query; SetNetworkCheck may replace it before Run.
LogUploader::LogUploader(IToolUi& ui) : m_ui(ui), m_networkCheck(&Network::IsNetworkConnected) {}

LogUploader::~LogUploader() = default;

void LogUploader::SetEnvironment(const Environment& environment, int32_t languageId) {
    m_environment = environment;
    m_languageId = languageId;
    // Each call makes a new connection whose base address is the storage server of the environment
    // at that moment; upload paths are relative to it.
    m_connection = std::make_shared<HTTPClient::HTTPConnection>("");
    m_connection->SetBaseUrl(SkeinEnv::g_serverHost.GetStorageServer());
}

void LogUploader::SetLogDirectory(const std::wstring& directory) { m_logDirectory = directory; }

void LogUploader::SetTempDirectory(const std::wstring& directory) { m_tempDirectory = directory; }

int LogUploader::Run(const std::wstring& userNo, const std::wstring& deviceId, const std::wstring& ticketId) {
    bool expected = false;
    // Only one caller can swap false to true, so a concurrent second Run returns kBusy without
    // touching the members.
    if (!m_busy.compare_exchange_strong(expected, true)) {
        return kBusy;
    }
    m_userNo = userNo;
    m_deviceId = deviceId;
    m_ticketId = ticketId;
    const int result = Upload();
    m_busy = false;
    return result;
}

LogEntry LogUploader::GetResult() const { return m_result; }

void LogUploader::Cancel() { m_cancel = true; }

void LogUploader::Stop() {
    m_stopped = true;
    m_cancel = true;
}

// Stop sets both flags, so this stays true even after a later Upload clears m_cancel.
bool LogUploader::IsCancelled() const { return m_cancel || m_stopped; }

std::string LogUploader::LeftOutDetail(const std::vector<std::wstring>& leftOut) {
    if (leftOut.empty()) {
        return {};
    }
    // Example with 7 names and kDetailNames 5: "left out 7: a, b, c, d, e, ...".
    std::string detail = "left out " + std::to_string(leftOut.size()) + ": ";
    for (size_t i = 0; i < leftOut.size() && i < kDetailNames; ++i) {
        detail += (i == 0 ? "" : ", ") + WStringToString(leftOut[i]);
    }
    return leftOut.size() > kDetailNames ? detail + ", ..." : detail;
}

int LogUploader::TransferPercent(int64_t total, int64_t done) {
    if (total <= 0) {
        return 30;
    }
    // Example: total 1000 and done 500 give 30 + 30000 / 1000 = 60, and done equal to total gives
    // 90; multiplying before dividing keeps the integer precision.
    return static_cast<int>(30 + 60 * done / total);
}

int LogUploader::Upload() {
    // The cancel flag is reset for each run, but m_stopped is checked right after, so a Stop still
    // wins.
    m_cancel = false;
    m_result = LogEntry();
    if (m_stopped) {
        return kNothingUploaded;
    }
    m_ui.SetProgress(0, 0);

    if (!IsHttpAddress(SkeinEnv::g_serverHost.GetStorageServer())) {
        os::DebugOutput("[LogUploader] no http or https storage address; nothing is packed");
        return kNothingUploaded;
    }

    const LocalStamp stamp = NowLocal();
    m_date = stamp.date;
    m_time = stamp.time;

    ZipHelper zip;
    // A cancel or a finish that arrives while packing stops it between blocks and leaves no zip.
    zip.Run(m_logDirectory, m_date + m_time, m_tempDirectory, [this] { return IsCancelled(); });
    // Nothing to pack or a failed packing yields no valid zip, and the run ends without calling
    // Delete.
    if (!zip.IsValid()) {
        return kNothingUploaded;
    }
    if (IsCancelled()) {
        // The package holds the user's logs: it never outlives the run that made it.
        zip.Delete();
        return kNothingUploaded;
    }
    m_ui.SetProgress(30, kStepMs);

    m_result.zipFileName = zip.GetFileName();
    // Start and end time both take the zip's creation time, so the entry records a single moment.
    m_result.collectStartTime = zip.GetCreatedAt();
    m_result.size = zip.GetSize();
    m_result.collectEndTime = zip.GetCreatedAt();
    m_result.zipPath = zip.GetZipPath();
    m_result.detail = LeftOutDetail(zip.GetLeftOut());

    const std::wstring path =
        UploadPath::Build(m_environment.cookie, SkeinParser::ParseBrandToString(m_environment.brand, false),
                          static_cast<int>(m_environment.service), m_date, m_time, m_ticketId);
    // The body points into the zip's mapping, so the zip must outlive the request; it is deleted
    // only after the transfer.
    const char* body = zip.GetMapView();
    // An empty path, a missing connection (SetEnvironment was never called) or an unmapped zip
    // ends the run and deletes the zip.
    if (path.empty() || !m_connection || body == nullptr) {
        zip.Delete();
        return kNothingUploaded;
    }

    m_connection->Connect();
    m_connection->SetCookie(WStringToString(m_environment.cookie));
    for (const auto& header : net::IdentityHeaders::ForUpload(m_environment)) {
        m_connection->AppendHeader(header.name, header.value);
    }
    // The callback's return value decides whether the transfer goes on; see OnTransferProgress.
    m_connection->SetFileProgressCallback(
        [this](int64_t total, int64_t done) { return OnTransferProgress(total, done); });
    const RequestDeadlines deadlines = SkeinConfiguration::GetRequestDeadlines();
    HTTPClient::RequestLimits limits;
    limits.maxBodyBytes = kMaxAnswerBytes;
    limits.deadline = deadlines.transfer;
    limits.floorBytesPerSecond = deadlines.transferFloorBytesPerSecond;
    m_connection->SetLimits(limits);
    // A fresh watch starts with no check time, so the first progress call queries the network at
    // once.
    m_networkWatch.emplace(SkeinEnv::g_serverHost.GetStorageServer(), m_networkCheck);

    HTTPClient::Response response;
    const bool done = m_connection->PerformUploadRequest(WStringToString(path), response, body,
                                                         static_cast<size_t>(zip.GetSize()));
    // Only a completed request with status 200 counts as uploaded; the cancel status 42 becomes
    // kCancelled only while a cancel flag is set, and any other abort ends as kFailed.
    int result = kFailed;
    if (done && response.status == 200) {
        result = kUploaded;
    } else if (response.status == 42 && IsCancelled()) {
        result = kCancelled;
    }
    // The callback refers to this run; the connection outlives it.
    m_connection->SetFileProgressCallback(nullptr);
    m_networkWatch.reset();

    // The address is recorded for every run that reached the transfer, failures included.
    m_result.logUrl = StringToWString(SkeinEnv::g_serverHost.GetStorageServer()) + L"/" + path;

    if (result == kUploaded) {
        Json::Value message(Json::objectValue);
        // The helper receives the uploaded address and the user number as one compact JSON line.
        message["logUrl"] = WStringToString(m_result.logUrl);
        message["userID"] = WStringToString(m_userNo);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        // A helper that is gone cannot be told; the upload still counts.
        CSingleton<ToolNamedPipeSender>::Instance()->Send(UploadCompleted,
                                                          Json::writeString(builder, message));
        m_ui.SetProgress(93, kStepMs);
    }

    // Every run that reached the transfer deletes its zip here, whatever the outcome, once the
    // mapped body is no longer in use.
    zip.Delete();
    m_ui.SetProgress(95, kStepMs);
    return result;
}

int LogUploader::OnTransferProgress(int64_t total, int64_t done) {
    if (IsCancelled()) {
        // A nonzero return asks the connection to abort the transfer; 0 lets it go on.
        return 1;
    }
    if (m_networkWatch && !m_networkWatch->IsOnline(std::chrono::steady_clock::now())) {
        // Going offline closes the progress dialog, which the UI contract makes a cancel request,
        // and aborts the transfer at once.
        m_ui.CloseProgress();
        return 1;
    }
    // Step 0 moves the bar at once, since progress calls come often.
    m_ui.SetProgress(TransferPercent(total, done), 0);
    return 0;
}
