/*
 * Runs one HTTP transfer on a libcurl easy handle taken from the connection manager. run calls
 * Prepare, which builds the RequestFile, takes a connection and applies options through
 * TransferSetup. Query then performs the transfer, following redirects itself and retrying per the
 * head's policy, and resets per-attempt state each time. HandleResponse turns the libcurl result
 * and HTTP code into a RequestStatus, finishes a section or checks a download's size, traces,
 * releases the connection and finalizes the file, then reports. Response headers are shared with
 * other threads under m_infoMutex.
 */
#include "RequestThread.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "APIMonitor.h"
#include "HttpClient.h"
#include "HttpConnection.h"
#include "HttpConnectionManager.h"
#include "HttpHead.h"
#include "HttpUtility.h"
#include "IRequestProgressIndicator.h"
#include "IResponseHandler.h"
#include "RangeController.h"
#include "RequestDetailInfo.h"
#include "RequestFile.h"
#include "ResponseHeaderCallback.h"
#include "ResponseHeaderFileNameCallback.h"
#include "SlowRequestLog.h"
#include "TransferSetup.h"

namespace {

constexpr int kMaxRedirects = TransferSetup::kMaxRedirects;

// Two passes: vsnprintf on a copy of the list measures the text, and the second pass writes into a
// buffer one byte longer for the terminator, which is then trimmed off. A zero or negative length
// gives an empty string.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

// A getinfo failure reads as 0, so callers cannot tell an unavailable value from a real zero.
int64_t InfoOff(CURL* handle, CURLINFO info) {
    curl_off_t value = 0;
    if (curl_easy_getinfo(handle, info, &value) != CURLE_OK) return 0;
    return static_cast<int64_t>(value);
}

std::string InfoText(CURL* handle, CURLINFO info) {
    char* value = nullptr;
    // A failure and a null value (libcurl has none) both give an empty string.
    if (curl_easy_getinfo(handle, info, &value) != CURLE_OK || value == nullptr) return {};
    return value;
}

}  // namespace

// The serial is taken here, but only MakeSingleRequest enters it in the register, once a
// shared_ptr owns the object.
RequestThread::RequestThread(ConstructToken, std::shared_ptr<HttpConnectionManager> manager,
                             std::shared_ptr<HttpHead> head, std::shared_ptr<IResponseHandler> handler,
                             IRequestProgressIndicator* indicator, ProgressFlag flag, bool forSingleApi)
    : m_connectionManager(std::move(manager)),
      m_bForSingleApi(forSingleApi),
      m_indicator(indicator),
      m_head(std::move(head)),
      m_progressFlag(flag),
      m_handler(std::move(handler)),
      m_serial(HttpClient::CreateRequestSerial()) {}

// By now the register's weak entry no longer locks; this removes the stale serial.
RequestThread::~RequestThread() { HttpClient::UnregisterRequest(m_serial); }

std::shared_ptr<RequestThread> RequestThread::MakeSingleRequest(
    std::shared_ptr<HttpConnectionManager> manager, std::shared_ptr<HttpHead> head,
    std::shared_ptr<IResponseHandler> handler, IRequestProgressIndicator* indicator, ProgressFlag flag,
    bool forSingleApi) {
    auto request = std::make_shared<RequestThread>(ConstructToken{}, std::move(manager), std::move(head),
                                                   std::move(handler), indicator, flag, forSingleApi);
    // Registered after make_shared so that the table can hold a weak reference to the owned
    // object.
    HttpClient::RegisterRequest(request);
    return request;
}

void RequestThread::run() {
    // The client may drop its reference while the report below is delivered; keep this object alive.
    std::shared_ptr<RequestThread> keepAlive = weak_from_this().lock();
    try {
        // Query ends in HandleResponse, which reports itself, so the success path returns without
        // a second report.
        if (Prepare()) {
            Query();
            return;
        }
        // A cancel seen during preparation is reported as cancelled rather than as a preparation
        // failure.
        m_status = m_bCancel ? REQUEST_CANCELED : REQUEST_PREPARE_FAILED;
        if (m_connection) {
            // A half-prepared handle carries this request's options, so it is released as not
            // reusable.
            m_connection->SetReusable(false);
            if (m_connectionManager) m_connectionManager->ReleaseConnection(m_connection);
            m_connection.reset();
        }
        if (m_requestFile) {
            // Finalize may change the status (a failed rename), so it works on a copy that is then
            // written back.
            RequestStatus status = m_status;
            m_requestFile->Finalize(status);
            m_status = status;
        }
        ReportFinished();
    } catch (const std::exception& error) {
        m_errMsg = std::string("HttpClient : request failed : ") + error.what();
        m_status = REQUEST_FAILED;
        ReportFinished();
    } catch (...) {
        m_errMsg = "HttpClient : request failed";
        m_status = REQUEST_FAILED;
        ReportFinished();
    }
}

void RequestThread::ReportFinished() {
    // m_self is set in Prepare; before that, or after it has expired, the object's own weak
    // reference is tried. With no owner or no indicator, no report is made.
    std::shared_ptr<RequestThread> self = m_self.lock();
    if (!self) self = weak_from_this().lock();
    if (self && m_indicator) m_indicator->OnRequestFinished(self);
}

void RequestThread::Cancel() {
    m_bCancel = true;
    // A worker blocked on a header decision would otherwise never see the flag.
    std::shared_ptr<ResponseHeaderCallback> waiting;
    {
        std::lock_guard lock(m_infoMutex);
        waiting = m_waitingCallback;
    }
    // The callback is copied under the lock and confirmed outside it, which releases the worker
    // waiting for a header decision.
    if (waiting) waiting->Confirm(true);
}

void RequestThread::SetWaitingCallback(std::shared_ptr<ResponseHeaderCallback> callback) {
    {
        std::lock_guard lock(m_infoMutex);
        m_waitingCallback = callback;
    }
    // Cancel sets the flag before it looks for a callback: one of the two sees the other.
    if (callback && m_bCancel) callback->Confirm(true);
}

bool RequestThread::IsHighPriority() { return m_head && m_head->m_bHighPriority; }

bool RequestThread::IsLowPriority() { return m_head && m_head->m_bLowPriority; }

std::string RequestThread::GetDestIp() {
    std::lock_guard lock(m_infoMutex);
    return m_destIp;
}

void RequestThread::SetDestIp(const std::string& ip) {
    std::lock_guard lock(m_infoMutex);
    m_destIp = ip;
}

// Null once HandleResponse has released the connection.
CURL* RequestThread::Handle() const { return m_connection ? m_connection->GetHandle() : nullptr; }

void RequestThread::LogToHandler(const std::string& text) {
    if (m_handler) m_handler->OnLog(text);
}

bool RequestThread::GetHeader(const std::string& name, std::string& value) {
    std::lock_guard lock(m_infoMutex);
    // Names are stored lowercased, so "Content-Length" finds "content-length".
    auto found = m_responseHeaders.find(ToLowerAscii(name));
    if (found == m_responseHeaders.end()) return false;
    value = found->second;
    return true;
}

RequestThread::HeaderMap RequestThread::GetResponseHeaders() {
    std::lock_guard lock(m_infoMutex);
    return m_responseHeaders;
}

std::string RequestThread::GetResponseHeaderStr() {
    std::string text;
    for (const auto& [name, value] : GetResponseHeaders()) {
        // The value of every set-cookie header is replaced by dots in this text.
        text += name + " : " + (name == "set-cookie" ? std::string("......") : value) + "\n";
    }
    return text;
}

void RequestThread::AddHeader(const std::string& name, const std::string& value) {
    std::string key = ToLowerAscii(name);
    {
        std::lock_guard lock(m_infoMutex);
        // Stored under the lock because readers on other threads use the same map.
        m_responseHeaders.emplace(key, value);
    }
    // A Date header is handed on to adjust the client's server time stamp, after the lock is
    // released.
    if (key == "date") HttpClient::AdjustServerTimeStamp(value);
}

int64_t RequestThread::GetContentLength() {
    // Parsed once from the header callback and cached. Because 0 means "not yet known", a real
    // length of 0 is looked up again on every call.
    if (m_contentLength == 0 && m_head) {
        std::shared_ptr<ResponseHeaderCallback> callback = m_head->GetHeaderCallback();
        std::string text;
        if (callback && callback->GetHeader("content-length", text)) {
            text = TrimChars(text, " \t\r\n");
            int64_t value = 0;
            // A value that is not a whole number, such as "12abc", is kept as an error. Query then
            // stops retrying, and HandleResponse reports REQUEST_FAILED with this text.
            if (!ParseWholeNumber(text, value)) {
                m_contentLengthError = "Invalid input: " + text;
                return -1;
            }
            m_contentLength = value;
        }
    }
    return m_contentLength;
}

std::string RequestThread::GetEffectiveUrl() {
    // Cached after the first read; FollowRedirect clears it so the next read takes the new
    // address.
    if (m_effectiveUrl.empty()) {
        if (CURL* handle = Handle()) m_effectiveUrl = InfoText(handle, CURLINFO_EFFECTIVE_URL);
    }
    return m_effectiveUrl;
}

int64_t RequestThread::GetFileSize(const std::string& path) {
    std::error_code error;
    // A missing path, a directory, or any error gives 0.
    if (!std::filesystem::is_regular_file(path, error)) return 0;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

bool RequestThread::AppendTempData(const char* bytes, size_t n) {
    // Refuses an append that would pass the string's max_size, where append would throw
    // length_error.
    if (n > m_bodyBuffer.max_size() - m_bodyBuffer.size()) return false;
    m_bodyBuffer.append(bytes, n);
    return true;
}

// Reaches the indicator only once Prepare has stored m_self.
void RequestThread::SetProgess(uint32_t percent) {
    m_progress = percent;
    std::shared_ptr<RequestThread> self = m_self.lock();
    if (self && m_indicator) m_indicator->OnRequestProgress(self);
}

// The time stamp is reset on every attempt and copied into the handler's own head, if it has one,
// so both carry the same send time.
void RequestThread::StampRequest() {
    if (!m_head) return;
    m_head->ResetRequestTimeStamp();
    if (m_handler) {
        if (std::shared_ptr<HttpHead> handlerHead = m_handler->GetHead()) {
            handlerHead->m_requestTimeStamp = static_cast<int64_t>(m_head->m_requestTimeStamp);
        }
    }
}

bool RequestThread::IsDownload() const {
    if (!m_head) return false;
    // A request with no download path still counts as a download when its header callback is a
    // ResponseHeaderFileNameCallback.
    if (!m_head->m_downloadPath.empty()) return true;
    return std::dynamic_pointer_cast<ResponseHeaderFileNameCallback>(m_head->GetHeaderCallback()) != nullptr;
}

bool RequestThread::Prepare() {
    // From here on, progress and finish reports can reach the indicator through m_self.
    m_status = REQUEST_RUNNING;
    m_self = weak_from_this();
    if (!m_head) return false;
    // Spaces in the URL become '+' before anything else reads it.
    std::replace(m_head->m_url.begin(), m_head->m_url.end(), ' ', '+');
    m_head->InitDispatchTimeStamp();

    if (IsDownload()) {
        // A cancelled download that does not resume fails here; one that resumes goes on
        // preparing.
        if (m_bCancel && !m_head->m_bResume) return false;
        std::shared_ptr<RangeController> controller = m_head->GetRangerController();
        int64_t start = 0;
        int64_t end = 0;
        if (controller) {
            std::tie(start, end) = controller->GetRange();
            // The resume flag follows the fragment's start: range 0-1023 runs without resume,
            // while 1024-2047 continues the shared file.
            m_head->m_bResume = start != 0;
            m_requestFile = controller->GetRequestFile();
        }
        if (!m_requestFile) {
            m_requestFile = std::make_shared<RequestFile>(true, m_head->m_hash, m_head->m_bResume);
            // The fragment keeps the file it opened: a retry of it, and the fragments it is handed on to,
            // continue this one open file instead of opening the name again.
            if (controller) controller->SetRequestFile(m_requestFile);
        }
        // The name and bounds are set again on a handed-on file, so it records the current
        // fragment's range.
        m_requestFile->SetFileName(m_head->m_downloadPath);
        m_requestFile->SetRange(start, end);
        // Marks the file as sectioned, so a range error in Finalize keeps the earlier sections'
        // bytes.
        if (controller) m_requestFile->SetSectioned(true);
        if (!m_requestFile->Prepare()) {
            // For a single-API request with a header callback, a file that cannot be opened does
            // not stop the request.
            if (!(m_bForSingleApi && m_head->GetHeaderCallback())) {
                LogToHandler("HttpClient : File prepare failed : " + m_head->m_downloadPath);
                return false;
            }
        }
    } else if (!m_head->m_uploadPath.empty()) {
        // An upload clears the head's HTTP/2 flag, which also feeds the connection choice below.
        m_head->m_bHttp2 = false;
        m_requestFile = std::make_shared<RequestFile>(false, std::string(), false);
        m_requestFile->SetFileName(m_head->m_uploadPath);
        if (!m_requestFile->Prepare()) {
            std::string text = "HttpClient : File prepare failed : " + m_head->m_uploadPath;
            LogToHandler(text);
            if (m_handler) m_handler->OnError(REQUEST_FILE_ERROR, text);
            m_errMsg = text;
            return false;
        }
    }

    if (m_connectionManager) {
        // The second argument is true unless this is a single-API request with the HTTP/2 flag
        // set.
        m_connection = m_connectionManager->GetConnection(m_head, !(m_head->m_bHttp2 && m_bForSingleApi));
    }
    if (!m_connection) {
        m_errMsg = "Cannot get connection or failed to create curl handler.";
        if (m_handler) m_handler->OnError(REQUEST_NO_CONNECTION, m_errMsg);
        return false;
    }
    bool download = m_requestFile && m_requestFile->IsDownload();
    bool upload = m_requestFile && !m_requestFile->IsDownload();
    // The head's timeout is applied only to requests with no file; the choice is kept for this
    // run.
    m_bApplyTimeoutThisRun = !m_requestFile && m_head->m_bApplyTimeout;
    // Uploads get the read callback; downloads write through the file callback and every other
    // request through the memory callback. The serial argument is not used by PrepareCUrlData.
    if (!PrepareCUrlData(m_connection->GetHandle(), m_head, upload ? &TransferSetup::ReadFunction : nullptr,
                         download ? &TransferSetup::FileWriteFunction : &TransferSetup::MemoryWriteFunction,
                         m_serial, m_progressFlag, m_bApplyTimeoutThisRun)) {
        LogToHandler(m_errMsg);
        return false;
    }
    return true;
}

void RequestThread::Query() {
    CURL* handle = Handle();
    // Without a handle, HandleResponse skips its status logic, so REQUEST_NO_CONNECTION set here
    // stands, the file is still finalized and the end is reported.
    if (handle == nullptr) {
        std::string text =
            "Failed to get valid http connection for request :" + (m_head ? m_head->m_url : "");
        LogToHandler(text);
        if (m_handler) m_handler->OnError(REQUEST_NO_CONNECTION, text);
        m_status = REQUEST_NO_CONNECTION;
        HandleResponse(CURLE_COULDNT_CONNECT);
        return;
    }
    CURLcode result = CURLE_OK;
    bool fastRetry = false;
    bool laterAttempt = false;
    // Each turn is one attempt. A followed redirect loops without spending a retry, while success,
    // a refusal, a content-length error or a cancel stops. Otherwise the head's retry policy and
    // ResetRange decide whether to go again.
    while (true) {
        BeginAttempt();
        // A timeout before any app-connect time was recorded widens the connect timeout for the
        // next try.
        if (result == CURLE_OPERATION_TIMEDOUT && fastRetry)
            TransferSetup::WidenConnectTimeout(*this, handle);
        StampRequest();
        result = curl_easy_perform(handle);
        if (FollowRedirect(result)) {
            // Reset so the widen-timeout test above does not fire on the redirect's turn.
            result = CURLE_OK;
            continue;
        }
        if (m_bCancel) {
            fastRetry = false;
        } else {
            // Logs this attempt's timing and answers its app-connect time; 0 together with a
            // timeout marks a connect-stage timeout.
            int64_t appConnect = _TraceRequestTime(handle, laterAttempt);
            fastRetry = appConnect == 0 && result == CURLE_OPERATION_TIMEDOUT;
        }
        laterAttempt = true;
        if (result == CURLE_OK) break;
        // A bad Content-Length or a refused answer would come back the same on a retry.
        if (!m_contentLengthError.empty() || !m_refusal.empty()) break;
        // A cancelled request neither pauses nor spends a retry.
        if (m_bCancel) break;
        if (!m_head->ShouldRetry(result, fastRetry)) break;
        // If the file cannot be set up for another try, the loop ends with the last result.
        if (!ResetRange(handle)) break;
    }
    HandleResponse(result);
}

bool RequestThread::ResetRange(CURL* handle) {
    // A request without a temporary file (memory or upload) has nothing to reset.
    if (!m_requestFile || m_requestFile->GetTempFileNameW().empty()) return true;
    // A fragment collects afresh (BeginAttempt); only the first one, which has no earlier bytes to keep,
    // is retried here, the others by the owner of the download.
    if (m_head->GetRangerController()) return !m_head->m_bResume;
    // Flushes the open stream, or reopens the file if the stream was closed, before rewinding or
    // resuming.
    if (!m_requestFile->Prepare()) return false;
    if (!m_head->m_bResume) {
        m_progressOffset = 0;
        // Without resume, the next attempt writes the file again from byte 0.
        return m_requestFile->Truncate();
    }
    // With resume, the next attempt asks from the file's end: 4096 bytes written gives a range
    // from 4096, and progress counts from there.
    m_progressOffset = m_requestFile->GetWriteOffset();
    m_resumeFrom = m_progressOffset;
    TransferSetup::SetResumeRange(handle, m_progressOffset);
    return true;
}

bool RequestThread::FollowRedirect(CURLcode result) {
    CURL* handle = Handle();
    // Redirects are followed here, not by libcurl. Only a finished attempt that was not refused or
    // cancelled, with 301, 302, 303, 307 or 308 and a Location header, is followed.
    if (result != CURLE_OK || handle == nullptr || !m_refusal.empty() || m_bCancel) return false;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    std::string location;
    if ((code != 301 && code != 302 && code != 303 && code != 307 && code != 308) ||
        !GetHeader("location", location)) {
        return false;
    }
    // The Location is resolved against the effective URL of this attempt.
    std::string target = ResolveUrl(InfoText(handle, CURLINFO_EFFECTIVE_URL), TrimChars(location, " \t"));
    UrlOrigin next = ParseUrlOrigin(target);
    // The redirect past kMaxRedirects is refused. So is one leaving http(s), or one dropping from
    // https to http as judged against m_origin.
    if (++m_redirects > kMaxRedirects) {
        Refuse(REQUEST_FAILED, "HttpClient : more than " + std::to_string(kMaxRedirects) + " redirects");
    } else if (next.scheme != "http" && next.scheme != "https") {
        Refuse(REQUEST_FAILED, "HttpClient : redirect to a non-HTTP address refused");
    } else if (m_origin.scheme == "https" && next.scheme != "https") {
        Refuse(REQUEST_FAILED, "HttpClient : redirect from https to http refused");
    }
    // A refusal ends the loop: the result is CURLE_OK, Query stops, and HandleResponse reports the
    // refusal's status and reason.
    if (!m_refusal.empty()) return false;
    // The last argument tells whether the target keeps the same origin.
    if (!TransferSetup::ApplyRedirect(*this, handle, code, target, next == m_origin)) return false;
    // Cleared so GetEffectiveUrl reads the new address.
    m_effectiveUrl.clear();
    return true;
}

// Drops everything one attempt collected (headers, body, body target, refusal and fragment buffer)
// so a retry or redirect starts clean; the refusal status falls back to REQUEST_FAILED.
void RequestThread::BeginAttempt() {
    {
        std::lock_guard lock(m_infoMutex);
        m_responseHeaders.clear();
    }
    m_bodyBuffer.clear();
    m_bodyTarget = BodyTarget::kUndecided;
    m_refusal.clear();
    m_refusalStatus = REQUEST_FAILED;
    if (std::shared_ptr<RangeController> controller = m_head->GetRangerController())
        controller->GetBuffer().clear();
}

// A non-empty m_refusal is what every later check reads.
void RequestThread::Refuse(RequestStatus status, const std::string& reason) {
    m_bodyTarget = BodyTarget::kRefused;
    m_refusalStatus = status;
    m_refusal = reason;
}

// Ends a range fragment in three steps. The whole fragment must have arrived as a section, the
// verify function must then accept it, and it is written at its start offset in one WriteAt. Only
// after all three is the status set to success.
void RequestThread::FinishSection(std::string& errorText) {
    std::shared_ptr<RangeController> controller = m_head->GetRangerController();
    auto [start, end] = controller->GetRange();
    std::string& fragment = controller->GetBuffer();
    // The length of the inclusive range, or 0 for an inverted one: range 0-1023 expects 1024
    // bytes.
    auto expected = static_cast<size_t>(std::max<int64_t>(controller->GetLength(), 0));
    std::string asked = std::to_string(start) + "-" + std::to_string(end);
    if (m_bodyTarget != BodyTarget::kSection || fragment.size() != expected) {
        m_status = REQUEST_INCOMPLETE;
        errorText = "Section " + asked + " is incomplete: received " + std::to_string(fragment.size()) +
                    " of " + std::to_string(expected) + " bytes";
        // The partial fragment is dropped; the next attempt collects it again from offset 0.
        fragment.clear();
        return;
    }
    const auto& verify = controller->GetRangeCB();
    if (verify && !verify(m_requestFile, controller)) {
        // The controller is marked for the owner's retry, which also empties the buffer; nothing
        // reaches the file.
        controller->SetShouldRetry(true);
        m_status = REQUEST_FAILED;
        errorText = "Section " + asked + " was refused by its verification";
        return;
    }
    // WriteAt accepts only the file's current end, so fragments must arrive in order: with 0-1023
    // written, a fragment starting at 2048 is refused.
    if (!m_requestFile->WriteAt(start, fragment.data(), fragment.size())) {
        m_status = REQUEST_FILE_ERROR;
        errorText = "Section " + asked + " not written: " + m_requestFile->GetWriteError();
        return;
    }
    // Emptied but not freed: the owner may hand the storage on to its next fragment, which then fills
    // pages already mapped instead of faulting in a fresh buffer.
    fragment.clear();
    m_status = REQUEST_SUCCEEDED;
}

bool RequestThread::_IsDownloadSizeMatch(CURL* handle, std::string& text) {
    int64_t fileSize = m_requestFile ? m_requestFile->GetTempFileSize() : 0;
    int64_t remain = -1;
    if (handle) remain = InfoOff(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
    int64_t received = handle ? InfoOff(handle, CURLINFO_SIZE_DOWNLOAD_T) : 0;
    // With no known length (-1, also when there is no handle), any file longer than the resume
    // offset counts as complete.
    if (remain < 0 && m_progressOffset < fileSize) return true;
    // Otherwise the resume offset plus the announced length must equal the file size, and all of
    // it must have arrived in this run. Resumed at 4096 with 1000 announced, the file must hold
    // 5096 bytes and 1000 must have been received.
    if (m_progressOffset + remain == fileSize && received == remain) return true;
    text = Format(
        "File is not downloaded: remain size[%lld], received size[%lld], file size[%lld], offset[%lld]",
        static_cast<long long>(remain), static_cast<long long>(received), static_cast<long long>(fileSize),
        static_cast<long long>(m_progressOffset));
    return false;
}

void RequestThread::HandleResponse(CURLcode result) {
    CURL* handle = Handle();
    std::string errorText;
    // Status is computed only while a handle exists; without one, the status set earlier stands.
    if (m_head && handle) {
        GetEffectiveUrl();
        long httpCode = 0;
        bool haveCode =
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpCode) == CURLE_OK && httpCode != 0;
        std::shared_ptr<ResponseHeaderCallback> callback = m_head->GetHeaderCallback();
        bool download = m_requestFile && m_requestFile->IsDownload();
        bool section = download && m_head->GetRangerController() != nullptr;
        if (!m_refusal.empty()) {
            // The answer was not what was asked for; libcurl only saw the refused write.
            m_status = m_refusalStatus;
            errorText = m_refusal;
            if (haveCode) errorText += Format("\nhttp_code = [%ld]", httpCode);
        } else if (result != CURLE_OK) {
            errorText = Format("curl perform failed,code = [%d] retry left times = [%d] , %s, ",
                               static_cast<int>(result), static_cast<int>(m_head->m_leftRetryTimes),
                               curl_easy_strerror(result));
            if (haveCode) errorText += Format("\nhttp_code = [%ld]", httpCode);
            if (m_head->m_errorBuffer[0] != '\0')
                errorText += Format("\nCURL error buffer: %s", m_head->m_errorBuffer);
            if (result == CURLE_RANGE_ERROR) {
                m_status = REQUEST_RANGE_ERROR;
            } else if (result == CURLE_OPERATION_TIMEDOUT) {
                // A timeout of a memory request, a section or an in-range file stays a timeout. A
                // whole download that timed out still succeeds if the file holds every announced
                // byte.
                if (m_head->m_downloadPath.empty() || section ||
                    (m_requestFile && m_requestFile->IsInRange())) {
                    m_status = REQUEST_TIMEOUT;
                } else {
                    std::string mismatch;
                    m_status =
                        _IsDownloadSizeMatch(handle, mismatch) ? REQUEST_SUCCEEDED : REQUEST_INCOMPLETE;
                }
            } else {
                m_status = REQUEST_FAILED;
            }
        } else {
            long version = 0;
            curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
            // A connection that did not speak HTTP/2 is not kept for reuse.
            if (version != CURL_HTTP_VERSION_2_0) m_connection->SetReusable(false);
            if (!haveCode || httpCode < 200 || httpCode > 399) {
                switch (httpCode) {
                    case 416:
                        // A 416 is a range error unless the download resumed and the
                        // Content-Length equals its offset; in that case no status is set here.
                        if (m_progressOffset == 0 || GetContentLength() != m_progressOffset) {
                            m_status = REQUEST_RANGE_ERROR;
                        }
                        break;
                    case 404:
                        m_status = REQUEST_NOT_FOUND;
                        break;
                    case 423:
                        m_status = REQUEST_LOCKED;
                        break;
                    case 401:
                        m_status = REQUEST_UNAUTHORIZED;
                        break;
                    default:
                        m_status = REQUEST_FAILED;
                        break;
                }
                // The error page was kept apart from the file, which still holds only accepted bytes.
                if (m_requestFile && !m_requestFile->GetTempFileNameW().empty()) {
                    m_response = m_bodyBuffer;
                    errorText = Format(" http_code=[%ld], response: ", httpCode) + m_response;
                } else {
                    m_response = m_bodyBuffer;
                    errorText =
                        m_bodyBuffer.empty()
                            ? Format("Curl return ok but http request failed, http_code[%ld]", httpCode)
                            : m_bodyBuffer + Format("\n http_code=[%ld]", httpCode);
                }
            } else {
                m_response = m_bodyBuffer;
                m_status = REQUEST_SUCCEEDED;
                if (download) {
                    std::string mismatch;
                    // A skipped body ends as REQUEST_SKIPPED without a size check.
                    if (callback && callback->IsSkipBody()) {
                        m_status = REQUEST_SKIPPED;
                    } else if (section) {
                        FinishSection(errorText);
                    } else if (m_bodyTarget != BodyTarget::kFile && m_bodyTarget != BodyTarget::kUndecided) {
                        m_status = REQUEST_INCOMPLETE;
                        m_response.clear();
                        errorText =
                            Format("File is not downloaded: the final answer was http_code[%ld]", httpCode);
                    } else if (!_IsDownloadSizeMatch(handle, mismatch)) {
                        m_status = REQUEST_INCOMPLETE;
                        errorText = mismatch;
                        // Resume is turned off so that Finalize deletes the mismatched temporary
                        // file instead of keeping it.
                        m_requestFile->SetResume(false);
                    }
                } else if (m_requestFile) {
                    int64_t total = GetFileSize(m_requestFile->GetFileName());
                    int64_t uploaded = InfoOff(handle, CURLINFO_SIZE_UPLOAD_T);
                    // An upload is incomplete when libcurl sent fewer bytes than the file holds
                    // now.
                    if (uploaded < total) {
                        m_status = REQUEST_INCOMPLETE;
                        errorText = Format("File is not uploaded:Total size[%d], uploaded size[%d]",
                                           static_cast<int>(total), static_cast<int>(uploaded));
                    }
                }
            }
        }
        // A bad Content-Length overrides whatever status was chosen above.
        if (!m_contentLengthError.empty()) {
            m_status = REQUEST_FAILED;
            errorText = m_contentLengthError;
        }
        if (!errorText.empty()) m_errMsg = errorText;
        if (m_head->m_bRecordLocalIp) HttpClient::SetIp(InfoText(handle, CURLINFO_LOCAL_IP), m_head->m_url);
        SetDestIp(InfoText(handle, CURLINFO_PRIMARY_IP));
        TraceAPI(handle);
        if (m_status == REQUEST_SUCCEEDED && m_head->m_bCollectCookie) {
            curl_slist* cookies = nullptr;
            if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &cookies) == CURLE_OK) {
                HttpClient::LoadCookieFromCurl(cookies);
            }
        }
        TransferSetup::FlushCookieJar(*this, handle);
        // Only a successful single-API request leaves its connection reusable; every other one is
        // marked before release.
        if (!(m_status == REQUEST_SUCCEEDED && m_bForSingleApi)) m_connection->SetReusable(false);
        if (m_connectionManager) m_connectionManager->ReleaseConnection(m_connection);
        m_connection.reset();
    }
    // Freed only after TraceAPI has read the headers that were sent.
    m_headerList.reset();
    // A cancel overrides every status, and it does so before Finalize, which then deletes a
    // non-resumed temporary file.
    if (m_bCancel) m_status = REQUEST_CANCELED;
    if (m_requestFile) {
        RequestStatus status = m_status;
        m_requestFile->Finalize(status);
        m_status = status;
    }
    ReportFinished();
}

void RequestThread::TraceAPI(CURL* handle) {
    if (!handle || !m_head) return;
    APIMonitor& monitor = APIMonitor::GetInstance();
    // No record is built unless a tracer is available.
    if (!monitor.IsTracerAvaliable()) return;
    auto info = std::make_shared<RequestDetailInfo>();
    switch (m_head->m_verb) {
        case HttpHead::VERB_POST:
            info->m_method = "POST";
            break;
        case HttpHead::VERB_PUT:
            info->m_method = "PUT";
            break;
        case HttpHead::VERB_DELETE:
            info->m_method = "DELETE";
            break;
        default: {
            // Any other verb is traced as GET, or as HEAD when the header callback skips the body.
            auto callback = m_head->GetHeaderCallback();
            info->m_method = callback && callback->IsSkipBody() ? "HEAD" : "GET";
        }
    }
    info->m_effectiveUrl = InfoText(handle, CURLINFO_EFFECTIVE_URL);
    info->m_destIp = InfoText(handle, CURLINFO_PRIMARY_IP);
    info->m_cachedEffectiveUrl = m_effectiveUrl;
    long port = 0;
    curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
    info->m_port = static_cast<int32_t>(port);
    info->m_totalTime = InfoOff(handle, CURLINFO_TOTAL_TIME_T);
    info->m_nameLookupTime = InfoOff(handle, CURLINFO_NAMELOOKUP_TIME_T);
    info->m_connectTime = InfoOff(handle, CURLINFO_CONNECT_TIME_T);
    info->m_appConnectTime = InfoOff(handle, CURLINFO_APPCONNECT_TIME_T);
    info->m_preTransferTime = InfoOff(handle, CURLINFO_PRETRANSFER_TIME_T);
    int64_t uploadLength = InfoOff(handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T);
    if (uploadLength > 0) info->m_uploadLength = static_cast<double>(uploadLength);
    info->m_downloadLength = static_cast<double>(InfoOff(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T));
    for (curl_slist* line = m_headerList.get(); line != nullptr; line = line->next) {
        // Only lines that SplitAll cuts into exactly two parts are recorded, trimmed on both
        // sides.
        std::vector<std::string> parts = SplitAll(line->data, ':');
        if (parts.size() == 2)
            info->m_requestHeaders[TrimChars(parts[0], " \t\r\n")] = TrimChars(parts[1], " \t\r\n");
    }
    info->m_postData = m_head->m_postData;
    info->m_contentType = InfoText(handle, CURLINFO_CONTENT_TYPE);
    long code = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0)
        info->m_httpCode = code;
    info->m_responseHeaders = GetResponseHeaders();
    info->m_responseBody = m_bodyBuffer;
    monitor.TraceAPI(info);
}

bool RequestThread::ShouldSkipCookie(const std::shared_ptr<HttpHead>& head) {
    return TransferSetup::ShouldSkipCookie(head);
}

// The serial parameter is unused; TransferSetup receives the request itself.
bool RequestThread::PrepareCUrlData(CURL* handle, const std::shared_ptr<HttpHead>& head,
                                    curl_read_callback read, curl_write_callback write, int64_t /*serial*/,
                                    ProgressFlag flag, bool applyTimeout) {
    return TransferSetup::Apply(*this, handle, head, read, write, flag, applyTimeout);
}

void RequestThread::_ResetTimeout(CURL* handle, int32_t total, int32_t connect) {
    TransferSetup::ResetTimeout(*this, handle, total, connect);
}

// -1 means nothing was logged and no time was read; Query compares the answer only with 0.
int64_t RequestThread::_TraceRequestTime(CURL* handle, bool laterAttempt) {
    if (handle == nullptr || !m_handler || !m_head) return -1;
    m_handler->OnLog(SlowRequestLog::Compose(handle, *m_head, m_requestFile.get(), laterAttempt));
    return InfoOff(handle, CURLINFO_APPCONNECT_TIME_T);
}

bool RequestThread::_IsAllowThreshold() { return SlowRequestLog::IsAllowed(); }
