#pragma once

#include <Poco/Runnable.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "HttpUtility.h"
#include "RequestStatus.h"
#include "net/HeaderList.h"
#include "net/UrlOrigin.h"

class HttpConnection;
class HttpConnectionManager;
class HttpHead;
class IRequestProgressIndicator;
class IResponseHandler;
class RequestFile;
class ResponseHeaderCallback;

// A task, not a thread, whatever its name (which the interface fixes): it owns no thread of its own.
// Carries one HTTP request from its shared HttpHead to a classified outcome: prepares the file end and a
// libcurl handle, has TransferSetup set the handle up, performs the transfer with retries, classifies the
// result, finalises the file and reports the finish to its progress indicator (the client). Runs on one pool
// thread, or on the caller's thread for a synchronous request. Cancel may come from any thread: it sets a
// flag that the transfer functions check, which ends a running transfer at the next libcurl callback. libcurl
// reaches the worker directly: a handle runs a transfer only inside run() (or its group's run), which holds
// the worker, and a handle handed back is reset or cleaned up, so no callback outlives its worker.
class RequestThread : public Poco::Runnable, public std::enable_shared_from_this<RequestThread> {
protected:
    struct ConstructToken {
        explicit ConstructToken() = default;
    };

public:
    using HeaderMap = std::map<std::string, std::string>;

    RequestThread(ConstructToken, std::shared_ptr<HttpConnectionManager> manager,
                  std::shared_ptr<HttpHead> head, std::shared_ptr<IResponseHandler> handler,
                  IRequestProgressIndicator* indicator, ProgressFlag flag, bool forSingleApi);
    ~RequestThread() override;
    RequestThread(const RequestThread&) = delete;
    RequestThread& operator=(const RequestThread&) = delete;

    // The indicator is not owned and must outlive the worker.
    static std::shared_ptr<RequestThread> MakeSingleRequest(std::shared_ptr<HttpConnectionManager> manager,
                                                            std::shared_ptr<HttpHead> head,
                                                            std::shared_ptr<IResponseHandler> handler,
                                                            IRequestProgressIndicator* indicator,
                                                            ProgressFlag flag, bool forSingleApi);

    void run() override;
    // Ends the request; a header decision it waits for (SetWaitingCallback) is decided as cancelled.
    virtual void Cancel();
    // The header callback this request now waits on (null: none). Set after a Cancel, it is decided as
    // cancelled at once. Any thread.
    void SetWaitingCallback(std::shared_ptr<ResponseHeaderCallback> callback);
    virtual bool IsHighPriority();
    virtual bool IsLowPriority();
    virtual void SetAsync(bool async) { m_bAsync = async; }
    virtual bool IsAsync() { return m_bAsync; }

    RequestStatus GetStatus() const { return m_status; }
    void SetStatus(RequestStatus status) { m_status = status; }
    const std::string& GetResponse() const { return m_response; }
    const std::string& GetErrMsg() const { return m_errMsg; }
    int64_t GetSerial() const { return m_serial; }
    uint32_t GetProgress() const { return m_progress; }
    ProgressFlag GetProgressFlag() const { return m_progressFlag; }
    int64_t GetProgressOffSet() const { return m_progressOffset; }
    IRequestProgressIndicator* GetProgressIndicator() const { return m_indicator; }
    std::shared_ptr<RequestFile> GetRequestFile() const { return m_requestFile; }
    std::shared_ptr<IResponseHandler> GetResponseHandler() const { return m_handler; }
    std::shared_ptr<HttpHead> GetHeader() const { return m_head; }
    std::shared_ptr<HttpConnection> GetConnection() const { return m_connection; }
    std::string GetDestIp();
    void SetDestIp(const std::string& ip);
    bool IsCancel() const { return m_bCancel; }
    bool IsForSingleAPI() const { return m_bForSingleApi; }

    // Response header by (case-insensitive) name; value untouched when absent.
    bool GetHeader(const std::string& name, std::string& value);
    std::string GetResponseHeaderStr();
    HeaderMap GetResponseHeaders();
    void AddHeader(const std::string& name, const std::string& value);
    // Content length of the response; -1 when the header is not a whole number (the request then ends
    // REQUEST_FAILED with "Invalid input: " and the text).
    int64_t GetContentLength();
    std::string GetEffectiveUrl();
    static int64_t GetFileSize(const std::string& path);
    bool AppendTempData(const char* bytes, size_t n);
    // The interface fixes this spelling; kept on purpose.
    void SetProgess(uint32_t percent);

    void StampRequest();
    bool ResetRange(CURL* handle);
    void TraceAPI(CURL* handle);
    bool Prepare();
    void Query();
    void HandleResponse(CURLcode result);

    // Has TransferSetup set the handle up. The serial is not used: libcurl's callbacks get the worker itself.
    bool PrepareCUrlData(CURL* handle, const std::shared_ptr<HttpHead>& head, curl_read_callback read,
                         curl_write_callback write, int64_t serial, ProgressFlag flag, bool applyTimeout);
    bool ShouldSkipCookie(const std::shared_ptr<HttpHead>& head);
    // After a finished transfer: true when its answer is a redirect to follow, with the handle set up for
    // the new address (identity headers and cookies only for the original scheme, host and port). A
    // redirect that is refused (more than 10, not http or https, https to http) is recorded as the
    // attempt's refusal and answers false.
    bool FollowRedirect(CURLcode result);
    // Forgets the previous attempt's headers, body and refusal before a transfer (or a redirect) starts.
    void BeginAttempt();
    // Reserved name (leading underscore) kept on purpose: the interface fixes it.
    // Sets the time-outs of the handle (TransferSetup::ResetTimeout).
    void _ResetTimeout(CURL* handle, int32_t total, int32_t connect);
    // Reserved name (leading underscore) kept on purpose: the interface fixes it.
    // TLS connect time in microseconds (-1 without handle or handler); logs the attempt's timing.
    int64_t _TraceRequestTime(CURL* handle, bool laterAttempt);
    // Reserved name (leading underscore) kept on purpose: the interface fixes it.
    // Whether SlowRequestLog may write one more detailed text now.
    static bool _IsAllowThreshold();

    // The handle of this run, or null.
    CURL* Handle() const;

protected:
    friend class TransferSetup;  // the handle set-up and libcurl's callbacks, which share this state

    // Where the body of the current attempt goes; decided once its final response headers are known.
    enum class BodyTarget {
        kUndecided,
        kMemory,     // no file: the body buffer
        kFile,       // a plain download: the request file at m_fileOffset
        kSection,    // a ranged fragment: the controller's buffer until the whole fragment is verified
        kErrorBody,  // an HTTP error of a download: kept (bounded) as the response, never in the file
        kRefused,    // the answer is not what was asked for (m_refusal says why)
    };

    void Refuse(RequestStatus status, const std::string& reason);
    // Verifies a complete fragment and writes it at its start; sets the status.
    void FinishSection(std::string& errorText);
    void ReportFinished();
    void LogToHandler(const std::string& text);
    bool IsDownload() const;
    // Reserved name (leading underscore) kept on purpose: the interface fixes it.
    bool _IsDownloadSizeMatch(CURL* handle, std::string& text);

    std::shared_ptr<HttpConnectionManager> m_connectionManager;
    bool m_bForSingleApi;
    std::shared_ptr<HttpConnection> m_connection;
    std::atomic<bool> m_bAsync{true};
    IRequestProgressIndicator* m_indicator;  // not owned; outlives this object
    std::string m_bodyBuffer;
    std::weak_ptr<RequestThread> m_self;
    std::shared_ptr<RequestFile> m_requestFile;
    std::shared_ptr<HttpHead> m_head;
    std::atomic<RequestStatus> m_status{REQUEST_CREATED};
    ProgressFlag m_progressFlag;
    std::atomic<uint32_t> m_progress{0};
    int64_t m_progressOffset = 0;
    int64_t m_contentLength = 0;
    std::string m_contentLengthError;
    std::shared_ptr<IResponseHandler> m_handler;
    std::string m_response;
    std::string m_errMsg;
    std::atomic<bool> m_bCancel{false};
    int64_t m_serial;
    // Guards the destination IP, the response headers and the waiting callback, read from other threads.
    std::mutex m_infoMutex;
    std::string m_destIp;
    HeaderMap m_responseHeaders;
    std::shared_ptr<ResponseHeaderCallback>
        m_waitingCallback;  // while a decision is awaited for this request
    net::HeaderList m_headerList;
    std::string m_effectiveUrl;
    bool m_bApplyTimeoutThisRun = false;
    BodyTarget m_bodyTarget = BodyTarget::kUndecided;
    int64_t m_resumeFrom = 0;  // first byte asked for with an open-ended range; 0 asks for the whole body
    int64_t m_fileOffset = 0;  // where the next body byte of a plain download belongs in the file
    RequestStatus m_refusalStatus = REQUEST_FAILED;
    std::string m_refusal;    // why the current attempt's body was refused; empty while it is accepted
    net::UrlOrigin m_origin;  // of the address the request was made for; empty when not http or https
    int m_redirects = 0;
    bool m_bCookieJarSet = false;
};
