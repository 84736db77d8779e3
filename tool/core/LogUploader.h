#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Environment.h"
#include "LogEntry.h"
#include "NetworkWatch.h"

namespace HTTPClient {
class HTTPConnection;
}
class IToolUi;

// Packs the host's log folder into one zip in the temp folder, uploads it to the storage server in one
// request (the mapped zip is the body), tells the helper where it went and removes the zip again.
// Progress goes to the UI: 0 %, 30 % once packed, 30-90 % during the transfer, 93 % and 95 % at the end.
//
// Thread rules: the setters, Run and GetResult belong to the job worker; Cancel and IsCancelled may be
// called from any thread (the UI thread's cancel request, the finish sequence). A second Run while one
// is in progress returns 3 at once.
class LogUploader {
public:
    enum Result : int {
        kNothingUploaded = -1,  // nothing to pack, cancelled before the transfer, or no http(s) address
        kFailed = 0,
        kUploaded = 1,
        kCancelled = 2,
        kBusy = 3,
    };
    // The storage server's answer is a short status; more is refused (the upload then fails).
    static constexpr int64_t kMaxAnswerBytes = int64_t{1} << 20;

    explicit LogUploader(IToolUi& ui);
    ~LogUploader();
    LogUploader(const LogUploader&) = delete;
    LogUploader& operator=(const LogUploader&) = delete;

    // Copies the environment and starts a new connection to the storage server of that environment
    // (SkeinEnv must already answer for it).
    void SetEnvironment(const Environment& environment, int32_t languageId);
    void SetLogDirectory(const std::wstring& directory);
    void SetTempDirectory(const std::wstring& directory);

    // Blocks for the whole packing and upload. See Result for the outcome.
    int Run(const std::wstring& userNo, const std::wstring& deviceId, const std::wstring& ticketId);
    LogEntry GetResult() const;

    // The cancel flag: set, the running transfer aborts (Run then ends with 2) and a packing stops
    // (Run then ends with -1, leaving no zip). Run clears it first.
    void Cancel();
    // A cancel that no later Run clears: the tool is finishing. A Run that has not packed yet packs
    // nothing; one that is packing stops within a block and leaves no zip; a transfer aborts.
    void Stop();
    bool IsCancelled() const;

    // Removes the zips and partial zips that a run killed before it could delete them left in
    // `tempDirectory` (files named as this class names them; nothing else is touched). For the start of
    // the tool, before any run.
    static void RemoveLeftovers(const std::wstring& tempDirectory);

    // The log entry's "detail" for the files a package left out (none: empty), so the server knows the
    // package is partial: "left out N: " and the first kDetailNames names, ", ..." when there are more.
    static constexpr size_t kDetailNames = 5;
    static std::string LeftOutDetail(const std::vector<std::wstring>& leftOut);

    // The progress shown for `done` of `total` bytes sent: 30 + 60 * done / total, 30 when total is 0.
    static int TransferPercent(int64_t total, int64_t done);

    // Whether the machine is online (default Network::IsNetworkConnected), asked during a transfer as
    // NetworkWatch says. Set before Run.
    void SetNetworkCheck(NetworkWatch::Check check);

private:
    int Upload();
    int OnTransferProgress(int64_t total, int64_t done);

    IToolUi& m_ui;  // not owned; outlives this object
    std::wstring m_logDirectory;
    std::wstring m_tempDirectory;
    std::wstring m_userNo;
    std::wstring m_deviceId;
    std::wstring m_ticketId;
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_stopped{false};
    Environment m_environment;
    int32_t m_languageId = 0;
    std::wstring m_date;
    std::wstring m_time;
    std::shared_ptr<HTTPClient::HTTPConnection> m_connection;
    LogEntry m_result;
    NetworkWatch::Check m_networkCheck;
    std::optional<NetworkWatch> m_networkWatch;  // per transfer
};
