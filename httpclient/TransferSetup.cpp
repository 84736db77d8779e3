/*
 * Configures a libcurl easy handle for one attempt of a RequestThread and supplies the callbacks
 * libcurl calls during the transfer, each given the worker as user data. Apply must run before the
 * transfer: it builds the header list, applies the baseline, timeouts, cookies, proxy, verb, body
 * source and byte range, and installs the callbacks. During the transfer, HeaderFunction collects
 * the response headers. At the blank line that ends a final response, it runs the header hook,
 * which can block, and then DecideBodyTarget picks where the body goes. After that, WriteBody
 * routes each chunk to memory, an error buffer, the file at an offset, or a range fragment. The
 * steps share state through worker fields such as m_bodyTarget, m_fileOffset, m_resumeFrom and
 * m_progressOffset.
 */
#include "TransferSetup.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "CookieStore.h"
#include "HttpClient.h"
#include "HttpConnection.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "HttpUtility.h"
#include "RangeController.h"
#include "RequestFile.h"
#include "RequestThread.h"
#include "ResponseHeaderCallback.h"
#include "ResponseHeaderFileNameCallback.h"
#include "net/HeaderList.h"
#include "net/TransferBaseline.h"
#include "net/UrlOrigin.h"

namespace {

// Used when neither the head nor the header hook sets a total limit.
constexpr int32_t kDefaultTimeoutSeconds = 15;
constexpr int32_t kDefaultConnectTimeoutSeconds = 3;
// 1 MiB of an error page is kept for a download that gets a non-2xx answer.
constexpr size_t kMaxErrorBodyBytes = 1 << 20;
// libcurl's largest receive buffer: a download then costs one write callback (and one file write) per
// half megabyte instead of per 16 KiB.
constexpr long kDownloadBufferBytes = 512 * 1024;

// libcurl calls back only inside a transfer, which the worker's owner keeps alive, so the callbacks get
// the worker itself instead of looking its serial up under the client's table lock on every call.
RequestThread* Worker(void* self) { return static_cast<RequestThread*>(self); }

// Both positions are inclusive byte offsets.
struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); nothing else.
std::optional<ContentRange> ParseContentRange(const std::string& text) {
    std::string value = TrimChars(text, " \t\r\n");
    if (value.rfind("bytes ", 0) != 0) return std::nullopt;
    value = TrimChars(value.substr(6), " ");
    size_t dash = value.find('-');
    size_t slash = value.find('/');
    // A slash before the dash, as in "bytes 5/10-20", is refused.
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return std::nullopt;
    ContentRange range;
    int64_t total = 0;
    std::string totalText = value.substr(slash + 1);
    if (!ParseWholeNumber(value.substr(0, dash), range.first) ||
        !ParseWholeNumber(value.substr(dash + 1, slash - dash - 1), range.last) || range.last < range.first ||
        (totalText != "*" && (!ParseWholeNumber(totalText, total) || total <= range.last))) {
        return std::nullopt;
    }
    return range;
}

}  // namespace

bool TransferSetup::ShouldSkipCookie(const std::shared_ptr<HttpHead>& head) {
    if (!head) return false;
    // A request counts as a download when it has a path or a file-name header hook.
    bool download =
        !head->m_downloadPath.empty() ||
        std::dynamic_pointer_cast<ResponseHeaderFileNameCallback>(head->GetHeaderCallback()) != nullptr;
    if (!download) return false;
    // Judged by the host libcurl connects to, not by how the address text happens to end.
    const std::optional<net::UrlOrigin> origin = net::UrlOrigin::Parse(head->m_url);
    // An address that does not parse also skips the cookies, as does a host that HostHasSuffix
    // does not match against the trusted suffixes.
    return !origin || !HostHasSuffix(origin->host, HttpSettings::Current().trustedDomainSuffixes);
}

// With identity false, only Host (when withHost is set) and User-Agent remain. `error` is set only
// when false is returned.
bool TransferSetup::BuildHeaderList(RequestThread& worker, const HttpHead& head, bool identity, bool withHost,
                                    std::string& error) {
    std::vector<std::string> lines;
    if (withHost) lines.push_back("Host: " + GetHost(head.m_host, false, 0));
    lines.push_back("User-Agent: " + HttpClient::GetUserAgent());
    if (identity) {
        lines.push_back("X-Request-Id: " + head.m_requestId);
        lines.push_back("x-ocn: 17");
        // An empty "Expect:" line keeps libcurl from sending its own Expect header with an upload.
        if (!head.m_uploadPath.empty()) lines.push_back("Expect:");
        std::string extra = head.m_extraHeader;
        auto appendExtra = [&extra](const std::string& more) {
            // A line break is added first, so each added block starts on its own line.
            if (!extra.empty() && extra.back() != '\n') extra += "\r\n";
            extra += more;
        };
        // A multipart header replaces the form defaults instead of adding to them.
        if (head.m_multipartHeader.empty()) {
            lines.push_back("Accept-Encoding: gzip");
            lines.push_back("Content-Type: application/x-www-form-urlencoded");
            lines.push_back("charsets: utf-8");
            lines.push_back("Device-Language: " + HttpClient::GetLanguage());
        } else {
            appendExtra(head.m_multipartHeader);
        }
        if (std::shared_ptr<ResponseHeaderCallback> callback = head.GetHeaderCallback()) {
            std::string more = callback->GetAppendHeader();
            if (!more.empty()) appendExtra(more);
        }
        // The extra text is a list of lines by design; inside one line a break is refused, not cut out.
        for (std::string line : SplitAll(extra, '\n')) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) lines.push_back(line);
        }
    }
    net::HeaderList list;
    for (const std::string& line : lines) {
        if (!net::HeaderList::IsSafe(line)) {
            // The message quotes only the header name, up to the colon.
            error = "HttpClient : header line with a line break refused: " + line.substr(0, line.find(':'));
            return false;
        }
        if (!list.AppendLine(line)) {
            error = "HttpClient : out of memory for the header list";
            return false;
        }
    }
    // libcurl keeps the list's pointer rather than a copy, so the list lives in the worker for the
    // whole transfer.
    worker.m_headerList = std::move(list);
    return true;
}

bool TransferSetup::Apply(RequestThread& worker, CURL* handle, const std::shared_ptr<HttpHead>& head,
                          curl_read_callback read, curl_write_callback write, ProgressFlag flag,
                          bool applyTimeout) {
    if (handle == nullptr || !head) return false;
    bool skipCookie = ShouldSkipCookie(head);
    // Reset on each attempt, so FlushCookieJar flushes only a jar that this attempt set.
    worker.m_bCookieJarSet = false;
    std::shared_ptr<ResponseHeaderCallback> callback = head->GetHeaderCallback();
    if (!BuildHeaderList(worker, *head, !skipCookie, true, worker.m_errMsg)) return false;
    // An address that does not parse gives an empty origin. The redirect count restarts on each
    // attempt.
    worker.m_origin = net::UrlOrigin::Parse(head->m_url).value_or(net::UrlOrigin{});
    worker.m_redirects = 0;
    if (!net::TransferBaseline::Apply(handle, worker.m_origin, HttpSettings::Current().caFile)) {
        worker.m_errMsg = "HttpClient : libcurl refused the transfer baseline";
        return false;
    }

    curl_easy_setopt(handle, CURLOPT_URL, head->m_url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, worker.m_headerList.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, head->m_errorBuffer);
    // Without applyTimeout, the only total limit is the deadline set further down.
    if (applyTimeout) ResetTimeout(worker, handle, 0, 0);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 120L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (head->m_bHttp2) {
        curl_easy_setopt(handle, CURLOPT_SSL_ENABLE_ALPN, 1L);
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
    } else {
        curl_easy_setopt(handle, CURLOPT_SSL_ENABLE_ALPN, 0L);
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    if (head->m_lowSpeedBytesPerSecond > 0 && head->m_lowSpeedSeconds > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(head->m_lowSpeedBytesPerSecond));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(head->m_lowSpeedSeconds));
    } else {
        // By default, a transfer slower than 1 byte per second for stallSeconds is aborted.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(HttpSettings::Current().stallSeconds));
    }
    if (!applyTimeout && head->m_deadlineSeconds > 0)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(head->m_deadlineSeconds));
    // An empty cookie file name turns on libcurl's cookie engine without reading any file.
    if (head->m_bCollectCookie) curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    if (!skipCookie) {
        if (head->m_bUseCookieJar) {
            std::string jar = HttpClient::GetCookiePath();
            CookieStore::PrepareJar(jar);
            curl_easy_setopt(handle, CURLOPT_COOKIEJAR, jar.c_str());
            worker.m_bCookieJarSet = true;
        } else {
            std::string cookies;
            HttpClient::GetCookieStr(cookies);
            if (!net::HeaderList::IsSafe(cookies)) {
                worker.m_errMsg = "HttpClient : cookie with a line break refused";
                return false;
            }
            // nullptr clears a cookie string left from an earlier use of the handle.
            curl_easy_setopt(handle, CURLOPT_COOKIE, cookies.empty() ? nullptr : cookies.c_str());
        }
    }
    // Redirects are followed by the worker (FollowRedirect), which keeps the identity of the request
    // with the original origin.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    std::string proxy = HttpClient::GetProxyServer();
    if (!proxy.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        std::string user = HttpClient::GetProxyUser();
        if (!user.empty()) {
            // Both parts are URL-encoded, because libcurl splits the pair at the first colon.
            std::string credentials = UrlEncode(user) + ":" + UrlEncode(HttpClient::GetProxyPassword());
            curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, credentials.c_str());
        }
    }
    switch (head->m_verb) {
        case HttpHead::VERB_POST:
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            break;
        case HttpHead::VERB_PUT:
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case HttpHead::VERB_DELETE:
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        default:
            break;
    }
    // With a read callback, the body comes from the upload stream instead.
    if ((head->m_verb == HttpHead::VERB_POST || head->m_verb == HttpHead::VERB_PUT) && read == nullptr) {
        // libcurl does not copy POSTFIELDS, so m_postData must stay unchanged until the transfer
        // ends.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, head->m_postData.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(head->m_postData.size()));
    }
    if (worker.m_requestFile && worker.m_requestFile->IsDownload())
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
    if (write != nullptr) {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &worker);
    }
    if (read != nullptr) {
        // Clearing POST resets the method, so the upload switch comes after it.
        curl_easy_setopt(handle, CURLOPT_POST, 0L);
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, read);
        curl_easy_setopt(handle, CURLOPT_READDATA, &worker);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(RequestThread::GetFileSize(head->m_uploadPath)));
    }
    // NOBODY makes the transfer end after the headers.
    if (callback && callback->IsSkipBody()) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &TransferSetup::HeaderFunction);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &worker);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // The transfer-info function also carries cancellation, so it is installed for every transfer;
    // it reports progress only when a progress flag is set.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &TransferSetup::ProgressFunction);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &worker);
    (void)flag;

    // Set again below only when resuming a whole file, which DecideBodyTarget later checks the
    // answer against.
    worker.m_resumeFrom = 0;
    if (worker.m_requestFile && !worker.m_requestFile->GetTempFileNameW().empty()) {
        std::shared_ptr<RangeController> controller = head->GetRangerController();
        // A fragment's progress is that of its own bytes: it never counts what the file holds already
        // (which the fragment before it may still be adding to).
        if (head->m_bResume && !controller) worker.m_progressOffset = worker.m_requestFile->GetWriteOffset();
        std::string range;
        if (controller) {
            // A fragment always asks for exactly its own bytes; the answer must be those bytes (206 with
            // the same Content-Range), whatever the file already holds.
            auto [start, end] = controller->GetRange();
            range = std::to_string(start) + "-" + std::to_string(end);
        } else if (head->m_bResume && worker.m_progressOffset > 0) {
            worker.m_resumeFrom = worker.m_progressOffset;
            // A file holding 1000 bytes asks for "1000-", an open-ended range.
            range = std::to_string(worker.m_progressOffset) + "-";
        }
        // nullptr clears a range left from an earlier attempt.
        curl_easy_setopt(handle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
        // With no hook and no fragment, a hook is installed that reads the content length afresh
        // at the end of the headers and confirms at once. It captures the worker weakly because
        // the worker holds the head, and the head holds this hook.
        if (!callback && !controller) {
            std::weak_ptr<RequestThread> weakSelf = worker.weak_from_this();
            auto lengthReader = std::make_shared<ResponseHeaderCallback>(
                [weakSelf](std::shared_ptr<ResponseHeaderCallback>& self) {
                    if (auto request = weakSelf.lock()) {
                        request->m_contentLength = 0;
                        request->GetContentLength();
                    }
                    self->Confirm(false);
                },
                false, 0);
            head->SetResponseHeaderCallback(lengthReader);
        }
    }
    return true;
}

// A total of 0 picks the hook's timeout if positive, else the head's, else 15. Example: head 0 and
// hook 30 give 30, and connect 3 stays 3.
void TransferSetup::ResetTimeout(RequestThread& worker, CURL* handle, int32_t total, int32_t connect) {
    HttpHead* head = worker.m_head.get();
    if (head == nullptr || handle == nullptr) return;
    if (total <= 0) {
        total = head->m_timeout > 0 ? head->m_timeout : kDefaultTimeoutSeconds;
        if (auto callback = head->GetHeaderCallback(); callback && callback->GetTimeout() > 0) {
            total = callback->GetTimeout();
        }
    }
    // The chosen values are written back, so a later widening starts from them.
    head->m_timeout = total;
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(total));
    if (connect <= 0)
        connect = head->m_connectTimeout > 0 ? head->m_connectTimeout : kDefaultConnectTimeoutSeconds;
    // A connect wait not shorter than the total passes 0, libcurl's default, so the total limit
    // bounds the connect phase.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect < total ? connect : 0));
    head->m_connectTimeout = connect;
}

void TransferSetup::WidenConnectTimeout(RequestThread& worker, CURL* handle) {
    HttpHead& head = *worker.m_head;
    if (worker.m_bApplyTimeoutThisRun) {
        // The total is derived again and the connect wait doubles: with connect 3 and total 15,
        // the connect option becomes 6.
        ResetTimeout(worker, handle, 0, 2 * head.m_connectTimeout);
        return;
    }
    // A transfer without an overall limit keeps it: only the connect wait grows.
    int32_t connect = 2 * std::max(head.m_connectTimeout, kDefaultConnectTimeoutSeconds);
    head.m_connectTimeout = connect;
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect));
}

void TransferSetup::SetResumeRange(CURL* handle, int64_t offset) {
    std::string range = std::to_string(offset) + "-";
    // An offset of 0 clears the range instead of asking for "0-".
    curl_easy_setopt(handle, CURLOPT_RANGE, offset > 0 ? range.c_str() : nullptr);
}

bool TransferSetup::ApplyRedirect(RequestThread& worker, CURL* handle, long code, const std::string& target,
                                  bool sameOrigin) {
    if (!sameOrigin) {
        // Another host (or port, or scheme) never sees the cookies, the request id, the language or any
        // header the caller added.
        std::string error;
        if (!BuildHeaderList(worker, *worker.m_head, false, false, error)) return false;
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, worker.m_headerList.get());
        curl_easy_setopt(handle, CURLOPT_COOKIE, nullptr);
    }
    bool post = worker.m_head->m_verb == HttpHead::VERB_POST;
    const std::shared_ptr<RequestFile>& file = worker.m_requestFile;
    // 303 always switches to GET, and 301 or 302 do so only for a POST. Otherwise an upload is
    // rewound so its body is sent again from the start.
    if (code == 303 || (post && (code == 301 || code == 302))) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (file && !file->IsDownload() && file->GetFileSteam()) {
        std::rewind(file->GetFileSteam());
    }
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    return true;
}

void TransferSetup::FlushCookieJar(const RequestThread& worker, CURL* handle) {
    // A parked handle is reset, which forgets the jar unwritten: write it now.
    if (worker.m_bCookieJarSet) curl_easy_setopt(handle, CURLOPT_COOKIELIST, "FLUSH");
}

// Runs once per final response, at the end of its headers or lazily at the first body chunk, and
// sets m_bodyTarget or refuses the worker.
void TransferSetup::DecideBodyTarget(RequestThread& worker) {
    if (!worker.m_requestFile || !worker.m_requestFile->IsDownload() ||
        worker.m_requestFile->GetFileSteam() == nullptr) {
        // Without a file the body goes to memory. A download whose file is not open is refused.
        worker.m_bodyTarget = worker.m_requestFile && worker.m_requestFile->IsDownload()
                                  ? RequestThread::BodyTarget::kRefused
                                  : RequestThread::BodyTarget::kMemory;
        if (worker.m_bodyTarget == RequestThread::BodyTarget::kRefused)
            worker.Refuse(REQUEST_FILE_ERROR, "the download file is not open");
        return;
    }
    long code = 0;
    if (CURL* handle = worker.Handle()) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // A download that gets a non-2xx answer keeps a bounded error body instead of writing the page
    // into the file.
    if (code < 200 || code > 299) {
        worker.m_bodyTarget = RequestThread::BodyTarget::kErrorBody;
        return;
    }
    std::string contentRange;
    worker.GetHeader("content-range", contentRange);
    std::optional<ContentRange> answered = ParseContentRange(contentRange);
    if (std::shared_ptr<RangeController> controller = worker.m_head->GetRangerController()) {
        auto [start, end] = controller->GetRange();
        std::string asked = std::to_string(start) + "-" + std::to_string(end);
        // A fragment needs a 206 answer whose range equals exactly the one it asked for.
        if (code != 206) {
            worker.Refuse(REQUEST_FAILED, "the server answered " + std::to_string(code) +
                                              " to the request for bytes " + asked);
        } else if (!answered || answered->first != start || answered->last != end) {
            worker.Refuse(REQUEST_FAILED, "Content-Range [" + contentRange +
                                              "] does not match the bytes asked for [" + asked + "]");
        } else {
            worker.m_bodyTarget = RequestThread::BodyTarget::kSection;
        }
        return;
    }
    // Body bytes are written from the file's current write offset.
    worker.m_fileOffset = worker.m_requestFile->GetWriteOffset();
    // A resume answered with 200 sends the whole file again.
    if (worker.m_resumeFrom > 0 && code != 206) {
        // The whole file again: start it over rather than appending it after the bytes already there.
        if (!worker.m_requestFile->Truncate()) {
            worker.Refuse(REQUEST_FILE_ERROR, worker.m_requestFile->GetWriteError());
            return;
        }
        worker.m_progressOffset = 0;
        worker.m_fileOffset = 0;
    } else if (code == 206 &&
               (worker.m_resumeFrom == 0 || !answered || answered->first != worker.m_resumeFrom ||
                worker.m_fileOffset != worker.m_resumeFrom)) {
        worker.Refuse(REQUEST_FAILED, "Content-Range [" + contentRange + "] does not continue the file at " +
                                          std::to_string(worker.m_fileOffset));
        return;
    }
    worker.m_bodyTarget = RequestThread::BodyTarget::kFile;
}

size_t TransferSetup::WriteBody(RequestThread& worker, const char* bytes, size_t length) {
    // The header end may not have decided the target yet, so it is decided at the first chunk.
    if (worker.m_bodyTarget == RequestThread::BodyTarget::kUndecided) DecideBodyTarget(worker);
    switch (worker.m_bodyTarget) {
        case RequestThread::BodyTarget::kMemory: {
            const int64_t limit = worker.m_head->m_maxBodyBytes;
            // A limit of 0 or less means no limit. With a limit of 100, 90 bytes held and a
            // 20-byte chunk, the body is refused, and returning 0 makes libcurl abort with a write
            // error.
            if (limit > 0 && worker.m_bodyBuffer.size() + length > static_cast<size_t>(limit)) {
                worker.Refuse(REQUEST_TOO_LARGE,
                              "HttpClient : the body is larger than " + std::to_string(limit) + " bytes");
                return 0;
            }
            return worker.AppendTempData(bytes, length) ? length : 0;
        }
        case RequestThread::BodyTarget::kErrorBody:
            // Enough of an error page to explain it; the rest is read and dropped.
            if (worker.m_bodyBuffer.size() < kMaxErrorBodyBytes)
                worker.m_bodyBuffer.append(bytes,
                                           std::min(length, kMaxErrorBodyBytes - worker.m_bodyBuffer.size()));
            // Returning the full length keeps the transfer going while the dropped bytes are
            // discarded.
            return length;
        case RequestThread::BodyTarget::kFile:
            if (!worker.m_requestFile->WriteAt(worker.m_fileOffset, bytes, length)) {
                worker.Refuse(REQUEST_FILE_ERROR, worker.m_requestFile->GetWriteError());
                return 0;
            }
            // The offset advances, so the next chunk lands right after this one.
            worker.m_fileOffset += static_cast<int64_t>(length);
            return length;
        case RequestThread::BodyTarget::kSection: {
            std::shared_ptr<RangeController> controller = worker.m_head->GetRangerController();
            std::string& fragment = controller->GetBuffer();
            auto expected = static_cast<size_t>(std::max<int64_t>(controller->GetLength(), 0));
            // With 1000 bytes expected, 900 held and a 200-byte chunk, the fragment is refused and
            // its buffer emptied.
            if (fragment.size() + length > expected) {
                worker.Refuse(REQUEST_FAILED, "the server sent more than the " + std::to_string(expected) +
                                                  " bytes of the range asked for");
                fragment.clear();
                return 0;
            }
            if (fragment.capacity() < expected) fragment.reserve(expected);
            // The receive function gets the chunk's offset within the fragment before the chunk is
            // appended.
            if (const auto& receive = controller->GetReceiveFunction())
                receive(static_cast<int64_t>(fragment.size()), bytes, length);
            fragment.append(bytes, length);
            return length;
        }
        default:
            // A refused target, or one still undecided, aborts the transfer.
            return 0;
    }
}

size_t TransferSetup::HeaderFunction(char* buffer, size_t size, size_t count, void* data) {
    size_t length = size * count;
    try {
        RequestThread* self = Worker(data);
        // Returning anything other than the length makes libcurl abort the transfer.
        if (self->m_bCancel) return 0;
        std::string line(buffer, length);
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            if (CURL* handle = self->Handle()) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
            std::string location;
            // A 1xx answer, or a 3xx with a Location that the worker follows itself, is not final,
            // so neither the hook nor the body decision runs for it.
            bool interim = code / 100 == 1 || (code / 100 == 3 && self->GetHeader("location", location));
            std::shared_ptr<ResponseHeaderCallback> callback =
                self->m_head ? self->m_head->GetHeaderCallback() : nullptr;
            if (callback && !interim) {
                // This is null when the worker is not owned by a shared_ptr, and then the hook has
                // no request to read from.
                std::shared_ptr<RequestThread> request = self->weak_from_this().lock();
                callback->SetRequest(request);
                callback->NotifyDecorateCB();
                // Registering the hook lets a Cancel of the worker decide this wait with
                // Confirm(true).
                self->SetWaitingCallback(callback);
                callback->WaitForConfirm();
                self->SetWaitingCallback(nullptr);
                if (callback->IsCancel()) {
                    self->Cancel();
                } else {
                    callback->Finalize(request);
                }
                // A content-length error found by the hook stops the transfer here.
                if (!self->m_contentLengthError.empty()) return 0;
            }
            if (!interim) DecideBodyTarget(*self);
            return length;
        }
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after a redirect or an interim answer): its headers replace the earlier ones.
            std::lock_guard lock(self->m_infoMutex);
            // Locked because other threads read the headers through the worker.
            self->m_responseHeaders.clear();
            return length;
        }
        std::vector<std::string> parts = SplitAll(line, ':');
        // A line without a colon is ignored.
        if (parts.size() < 2) return length;
        std::string value = parts[1];
        for (size_t i = 2; i < parts.size(); ++i) value += ":" + parts[i];
        self->AddHeader(TrimChars(parts[0], " \t\r\n"), TrimChars(value, " \t\r\n"));
        return length;
    } catch (...) {
        return 0;
    }
}

size_t TransferSetup::MemoryWriteFunction(char* buffer, size_t size, size_t count, void* data) {
    // Both paths share WriteBody, which picks the target.
    return FileWriteFunction(buffer, size, count, data);
}

size_t TransferSetup::FileWriteFunction(char* buffer, size_t size, size_t count, void* data) {
    size_t length = size * count;
    try {
        RequestThread* self = Worker(data);
        // Returning 0 makes libcurl stop the transfer with a write error.
        if (self->m_bCancel || !self->m_head || self->m_head->m_bDiscardBody) return 0;
        return WriteBody(*self, buffer, length);
    } catch (...) {
        return 0;
    }
}

size_t TransferSetup::ReadFunction(char* buffer, size_t size, size_t count, void* data) {
    try {
        RequestThread* self = Worker(data);
        if (self->m_bCancel || !self->m_requestFile) return CURL_READFUNC_ABORT;
        FILE* stream = self->m_requestFile->GetFileSteam();
        if (stream == nullptr) return CURL_READFUNC_ABORT;
        // fread counts items, so multiplying by size gives bytes. At end of file, 0 ends the
        // upload.
        return std::fread(buffer, size, count, stream) * size;
    } catch (...) {
        return CURL_READFUNC_ABORT;
    }
}

int TransferSetup::ProgressFunction(void* data, curl_off_t downloadTotal, curl_off_t downloaded,
                                    curl_off_t uploadTotal, curl_off_t uploaded) {
    try {
        RequestThread* self = Worker(data);
        // A nonzero return makes libcurl abort the transfer.
        if (self->m_bCancel) return 1;
        int64_t percent = -1;
        if (self->m_progressFlag == PROGRESS_DOWNLOAD) {
            int64_t offset = self->m_progressOffset;
            // A resume from 500 bytes with 250 of the remaining 500 received gives (250 + 500) ×
            // 100 / (500 + 500) = 75.
            percent = downloadTotal >= 1 ? (downloaded + offset) * 100 / (downloadTotal + offset) : 0;
            // Any received byte shows at least 1 percent.
            if (percent == 0 && downloaded > 0) percent = 1;
        } else if (self->m_progressFlag == PROGRESS_UPLOAD) {
            percent = uploadTotal > 0 ? uploaded * 100 / uploadTotal : 0;
            if (percent == 0 && uploaded > 0) percent = 1;
        }
        // Progress only grows and is capped at 100.
        if (percent > static_cast<int64_t>(self->m_progress.load())) {
            self->SetProgess(static_cast<uint32_t>(std::min<int64_t>(percent, 100)));
        }
        return 0;
    } catch (...) {
        return 1;
    }
}
