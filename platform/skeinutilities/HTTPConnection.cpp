/*
 * Implements an HTTP client on one libcurl easy handle, which is reset and fully reconfigured for
 * every transfer. Each public request goes through Impl::Perform, which starts the request
 * deadline, checks the address and headers, and then calls Transfer once per hop, following
 * redirects itself so it can refuse unsafe hops and drop the cookie and caller headers once the
 * host changes. During a transfer, the three libcurl callbacks reach Impl through `this`: they
 * stream the body into the Response or a file, collect lower-cased headers, spend byte budgets and
 * watch the cancel flag and deadline, and record in `abort` why they stopped. Proxy settings are
 * process-wide behind a mutex, and everything else belongs to the connection.
 */
#include "HTTPConnection.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "SkeinConfiguration.h"
#include "net/ByteBudget.h"
#include "net/CurlHandle.h"
#include "net/HeaderList.h"
#include "net/RedirectRule.h"
#include "net/RequestDeadline.h"
#include "net/TransferBaseline.h"
#include "net/UrlOrigin.h"
#include "os/DebugSink.h"

namespace HTTPClient {

namespace {

// Time allowed to establish a connection, separate from the request deadline.
constexpr long kConnectTimeoutSeconds = 30;
// Together with the 1 byte-per-second low-speed limit set in Transfer, this abandons a transfer
// that moves less than 60 bytes over any 60 seconds.
constexpr long kLowSpeedSeconds = 60;

// The proxy applies to every connection that connects after it was set, so it lives process-wide.
struct ProxySettings {
    // Guards the fields below; Transfer copies all four under it so that one transfer sees one
    // consistent set.
    std::mutex mutex;
    std::string address;
    long type = CURLPROXY_HTTP;
    std::string user;
    std::string password;
};

ProxySettings& Proxy() {
    // A function-local static, so it is built on first use, and that construction is thread-safe.
    static ProxySettings proxy;
    return proxy;
}

bool IsKnownProxyType(int type) {
    switch (type) {
        case CURLPROXY_HTTP:
        case CURLPROXY_HTTP_1_0:
        case CURLPROXY_HTTPS:
        case CURLPROXY_SOCKS4:
        case CURLPROXY_SOCKS5:
        case CURLPROXY_SOCKS4A:
        case CURLPROXY_SOCKS5_HOSTNAME:
            return true;
        default:
            return false;
    }
}

std::string JoinUrl(const std::string& base, const std::string& url) {
    if (base.empty() || url.find("://") != std::string::npos) {
        return url;
    }
    std::string joined = base;
    while (!joined.empty() && joined.back() == '/') {
        joined.pop_back();
    }
    size_t start = 0;
    while (start < url.size() && url[start] == '/') {
        ++start;
    }
    return joined + "/" + url.substr(start);
}

bool IsRedirect(long status) {
    // 304 is not counted, so a Not Modified answer is returned as the result instead of being
    // followed.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Strips leading and trailing whitespace, which includes the CR LF that ends each header line.
std::string Trim(std::string text) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

}  // namespace

struct HTTPConnection::Impl {
    // Why this side ended a transfer, when it did: the status the caller sees instead of libcurl's.
    enum class Abort { None, Cancelled, Deadline, TooLarge };

    // Prefix that JoinUrl puts before addresses that carry no scheme.
    std::string baseUrl;
    net::CurlHandle handle;
    std::string cookie;
    std::vector<std::pair<std::string, std::string>> headers;
    // Optional; OnProgress reports to it, and a non-zero return from it aborts the transfer.
    FileProgressCallback progress;
    RequestLimits limits;
    // A null flag means the request is never cancelled.
    CancelFlag cancel;

    // Per request (all its redirects).
    net::RequestDeadline deadline;
    // Per transfer.
    bool redirected = false;
    // Chooses whether OnProgress reports upload or download counters to the caller's callback.
    bool uploading = false;
    // Replaced in Transfer with limits.maxBodyBytes for every hop; the 0 here is only a starting
    // value.
    net::ByteBudget bodyBytes{0};
    net::ByteBudget headerBytes{net::ByteBudget::kResponseHeaderBytes};
    Abort abort = Abort::None;
    // Point at Transfer's local Response and the caller's stream only while curl_easy_perform
    // runs, and are null otherwise.
    Response* response = nullptr;
    std::ofstream* file = nullptr;

    bool IsCancelled() const { return cancel && cancel->load(); }

    // Any return other than `length` makes libcurl stop the transfer with a write error.
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        try {
            if (self->IsCancelled()) {
                self->abort = Abort::Cancelled;
                return 0;
            }
            // The body of a 3xx is read and dropped without spending the body budget.
            if (self->redirected) {
                return length;  // the page of a redirect is not the answer
            }
            if (!self->bodyBytes.Spend(length)) {
                self->abort = Abort::TooLarge;
                return 0;
            }
            if (self->file != nullptr) {
                self->file->write(data, static_cast<std::streamsize>(length));
                // A failed file write stops the transfer while `abort` stays None, so the caller
                // sees libcurl's write error code.
                return self->file->good() ? length : 0;
            }
            self->response->body.append(data, length);
            return length;
        } catch (...) {
            return 0;
        }
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        try {
            // The header budget covers every response of one transfer, interim 1xx ones included,
            // because only Transfer restarts it.
            if (!self->headerBytes.Spend(length)) {
                self->abort = Abort::TooLarge;
                return 0;
            }
            const std::string line(data, length);
            // For "HTTP/1.1 302 Found", atol reads the digits after the first space and stops at
            // the next space, giving 302, so the response is marked as a redirect.
            if (line.rfind("HTTP/", 0) == 0) {
                // A new response (an interim 1xx, then the final one) starts a new header set.
                self->response->headers.clear();
                const size_t space = line.find(' ');
                self->redirected =
                    space != std::string::npos && IsRedirect(std::atol(line.c_str() + space + 1));
                return length;
            }
            const size_t colon = line.find(':');
            // Lines without a colon, such as the blank line that ends a header block, are skipped.
            if (colon != std::string::npos) {
                std::string name = Trim(line.substr(0, colon));
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                // A later header with the same lower-cased name overwrites the earlier one.
                self->response->headers[name] = Trim(line.substr(colon + 1));
            }
            return length;
        } catch (...) {
            // Exceptions are turned into a stopped transfer instead of crossing into libcurl's C
            // code.
            return 0;
        }
    }

    // Called by libcurl at least once a second while the transfer lives, also while nothing moves.
    static int OnProgress(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                          curl_off_t uploaded) {
        // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; `abort` records
        // which reason applied.
        auto* self = static_cast<Impl*>(user);
        try {
            if (self->IsCancelled()) {
                self->abort = Abort::Cancelled;
                return 1;
            }
            // The deadline is given the total bytes moved so far in both directions.
            if (self->deadline.Passed(downloaded + uploaded)) {
                self->abort = Abort::Deadline;
                return 1;
            }
            if (!self->progress) {
                return 0;
            }
            // The caller's return value goes straight to libcurl, so a non-zero value aborts with
            // `abort` still None, and the caller then sees libcurl's own aborted code.
            return self->uploading ? self->progress(uploadTotal, uploaded)
                                   : self->progress(downloadTotal, downloaded);
        } catch (...) {
            return 1;
        }
    }

    // Maps this side's reasons to libcurl codes so that callers read one kind of status; for
    // example, TooLarge becomes CURLE_FILESIZE_EXCEEDED.
    static int StatusOf(Abort abort) {
        switch (abort) {
            case Abort::Cancelled:
                return CURLE_ABORTED_BY_CALLBACK;
            case Abort::Deadline:
                return CURLE_OPERATION_TIMEDOUT;
            case Abort::TooLarge:
                return CURLE_FILESIZE_EXCEEDED;
            case Abort::None:
                break;
        }
        return 0;
    }

    // Runs one request, following redirects of requests without a body: only to http and https,
    // never from https to http, and with the cookie only while the host and port stay those it was
    // set for. A request with a body is never redirected (libcurl would resend it as a GET): its
    // redirect comes back as the 3xx status. `body` is read in place.
    Response Perform(const std::string& url, const char* body, size_t bodySize, const char* contentType,
                     std::ofstream* sink) {
        Response result;
        // The deadline is set once here and not per hop, so a chain of redirects shares one time
        // budget.
        deadline = net::RequestDeadline(limits.deadline, limits.floorBytesPerSecond);
        deadline.Start();
        // A flag that is already set costs no connection.
        if (IsCancelled()) {
            result.status = CURLE_ABORTED_BY_CALLBACK;
            return result;
        }
        std::string target = JoinUrl(baseUrl, url);
        std::optional<net::UrlOrigin> origin = net::UrlOrigin::Parse(target);
        if (!origin) {
            os::DebugOutput("[HTTPConnection] not an http or https address; nothing sent");
            result.status = CURLE_UNSUPPORTED_PROTOCOL;
            return result;
        }
        if (!HeadersAreSafe()) {
            os::DebugOutput("[HTTPConnection] a header or the cookie holds a line break; nothing sent");
            result.status = CURLE_BAD_FUNCTION_ARGUMENT;
            return result;
        }
        // The origin the cookie and caller headers belong to; every later hop is compared against
        // it.
        const net::UrlOrigin home = *origin;
        // The cookie and the caller's headers say who is asking: they stay with the host they were
        // meant for.
        bool atHome = true;
        // `redirects` counts the hops already followed, so at most kMaxRedirects redirects are
        // followed and at most kMaxRedirects + 1 transfers are made.
        for (int redirects = 0;; ++redirects) {
            std::string next;
            result = Transfer(target, *origin, body, bodySize, contentType, sink, atHome, next);
            // A 3xx without a usable Location is returned as the answer.
            if (!IsRedirect(result.status) || next.empty()) {
                return result;
            }
            if (body != nullptr) {
                os::DebugOutput("[HTTPConnection] a request with a body was redirected; not followed");
                return result;
            }
            if (redirects == net::RedirectRule::kMaxRedirects) {
                os::DebugOutput("[HTTPConnection] too many redirects");
                result.status = CURLE_TOO_MANY_REDIRECTS;
                return result;
            }
            const std::optional<net::UrlOrigin> nextOrigin = net::UrlOrigin::Parse(next);
            // Judged against the current hop, not the first one, so an https-to-http step is
            // caught anywhere in the chain; a downgrade returns the 3xx unchanged.
            switch (net::RedirectRule::Judge(*origin, nextOrigin)) {
                case net::RedirectRule::Verdict::kNotWeb:
                    os::DebugOutput(
                        "[HTTPConnection] redirect to an address that is not http or https refused");
                    result.status = CURLE_UNSUPPORTED_PROTOCOL;
                    return result;
                case net::RedirectRule::Verdict::kDowngrade:
                    os::DebugOutput("[HTTPConnection] redirect from https to http refused");
                    return result;
                case net::RedirectRule::Verdict::kFollow:
                    break;
            }
            // Once any hop leaves home, the cookie and headers stay off even if a later hop comes
            // back.
            atHome = atHome && net::RedirectRule::KeepsIdentity(home, *nextOrigin);
            origin = nextOrigin;
            target = std::move(next);
        }
    }

    // The cookie and the caller's headers are refused whole, before anything is sent, when one of
    // them could smuggle in a header of its own.
    bool HeadersAreSafe() const {
        // Each header is tried on a throwaway HeaderList, so the list built in Transfer only ever
        // receives headers that passed here.
        return net::HeaderList::IsSafe(cookie) &&
               std::all_of(headers.begin(), headers.end(), [](const auto& header) {
                   net::HeaderList probe;
                   return probe.Append(header.first, header.second);
               });
    }

    // One exchange with `target` (whose origin is `origin`), redirects not followed; a redirect's
    // address goes to `redirect`.
    Response Transfer(const std::string& target, const net::UrlOrigin& origin, const char* body,
                      size_t bodySize, const char* contentType, std::ofstream* sink, bool atHome,
                      std::string& redirect) {
        Response result;
        // Without a handle from Connect, nothing is sent and the status stays the one a default
        // Response holds.
        if (!handle) {
            return result;
        }
        CURL* curl = handle.get();
        // The reset clears every option from the previous hop, which is why every option below is
        // set again on each transfer.
        curl_easy_reset(curl);
        if (!net::TransferBaseline::Apply(curl, origin, SkeinConfiguration::GetCaFile())) {
            os::DebugOutput("[HTTPConnection] libcurl refused the transfer baseline; nothing sent");
            result.status = CURLE_BAD_FUNCTION_ARGUMENT;
            return result;
        }
        // The per-transfer state the callbacks read through `this` is reset here, before anything
        // is performed.
        uploading = body != nullptr;
        redirected = false;
        bodyBytes = net::ByteBudget(limits.maxBodyBytes);
        headerBytes.Restart();
        abort = Abort::None;
        response = &result;
        file = sink;

        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        // libcurl's own time-out: the deadline with the most bytes the request can move.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         deadline.RemainingMs(limits.maxBodyBytes + static_cast<int64_t>(bodySize)));
        // An empty string makes libcurl offer every encoding it supports and decode the body, so
        // OnBody and the budget see decoded bytes.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        if (atHome && !cookie.empty()) {
            curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
        }

        // Copied out so the lock is not held during the transfer.
        std::string proxyAddress, proxyUser, proxyPassword;
        long proxyType = CURLPROXY_HTTP;
        {
            ProxySettings& proxy = Proxy();
            std::lock_guard lock(proxy.mutex);
            proxyAddress = proxy.address;
            proxyType = proxy.type;
            proxyUser = proxy.user;
            proxyPassword = proxy.password;
        }
        // With no address set, no proxy option is given and libcurl's defaults apply.
        if (!proxyAddress.empty()) {
            curl_easy_setopt(curl, CURLOPT_PROXY, proxyAddress.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYTYPE, proxyType);
            if (!proxyUser.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
            }
        }

        // The list must outlive curl_easy_perform, which is why the handle's pointer to it is
        // cleared before this scope ends.
        net::HeaderList list;
        if (atHome) {
            for (const auto& [name, value] : headers) {
                list.Append(name, value);
            }
        }
        // Content-Type is sent on every hop, even after the chain leaves home; only uploads pass
        // one.
        if (contentType != nullptr) {
            list.Append("Content-Type", contentType);
        }
        // Waiting for "100 Continue" only adds a round trip; servers that refuse a body say so anyway.
        list.AppendLine("Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

        // libcurl reads POSTFIELDS from the caller's buffer without copying it, so `body` must
        // stay valid until the transfer ends.
        if (body != nullptr) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // An explicit size lets bodies that contain zero bytes go out whole instead of being
            // cut at the first NUL.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        } else {
            // Sets the method back to GET explicitly for bodiless requests.
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        // Always: the deadline and the cancel flag are watched there.
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        // Progress calls are off in libcurl by default; turning them on is what lets OnProgress
        // run.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

        const CURLcode code = curl_easy_perform(curl);
        // When a callback set `abort`, its reason replaces libcurl's generic failure code.
        if (code != CURLE_OK && abort != Abort::None) {
            result.status = StatusOf(abort);
            os::DebugOutput(abort == Abort::TooLarge
                                ? "[HTTPConnection] the answer outgrew its limit; abandoned"
                            : abort == Abort::Deadline ? "[HTTPConnection] the request outlived its deadline"
                                                       : "[HTTPConnection] the request was cancelled");
        } else if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            result.status = static_cast<int>(status);
            const char* location = nullptr;
            // CURLINFO_REDIRECT_URL gives the absolute target that Location names, which Perform
            // follows on its own terms.
            if (IsRedirect(status) && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
                location != nullptr) {
                redirect = location;
            }
        } else {
            // Here `status` holds a libcurl error code, not an HTTP status.
            result.status = static_cast<int>(code);
            os::DebugOutput(std::string("[HTTPConnection] transfer failed: ") + curl_easy_strerror(code));
        }
        // The handle keeps pointers into this call's locals; drop them before they go away.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        // These pointed at this call's `result` and the caller's stream.
        response = nullptr;
        file = nullptr;
        return result;
    }
};

// No handle exists until Connect is called.
HTTPConnection::HTTPConnection(const std::string& baseUrl) : m_impl(std::make_unique<Impl>()) {
    m_impl->baseUrl = baseUrl;
}

HTTPConnection::~HTTPConnection() = default;

bool HTTPConnection::GlobalInit() { return net::CurlGlobalInit(); }

bool HTTPConnection::SetProxyServer(const std::string& address, int type, const std::string& user,
                                    const std::string& password) {
    // An empty address clears the proxy, and with it any type is accepted.
    if (!address.empty() && !IsKnownProxyType(type)) {
        return false;
    }
    try {
        ProxySettings& proxy = Proxy();
        std::lock_guard lock(proxy.mutex);
        proxy.address = address;
        proxy.type = type;
        proxy.user = user;
        proxy.password = password;
        return true;
    } catch (...) {
        return false;
    }
}

bool HTTPConnection::Connect() {
    try {
        // Replaces the handle and clears the cookie and headers, so a reused connection starts
        // fresh; the base url, limits, progress callback and cancel flag are kept.
        m_impl->handle = net::NewCurlHandle();
        m_impl->cookie.clear();
        m_impl->headers.clear();
        return m_impl->handle != nullptr;
    } catch (...) {
        return false;
    }
}

void HTTPConnection::SetBaseUrl(const std::string& baseUrl) {
    try {
        m_impl->baseUrl = baseUrl;
    } catch (...) {
    }
}

void HTTPConnection::SetCookie(const std::string& cookie) {
    try {
        m_impl->cookie = cookie;
    } catch (...) {
    }
}

void HTTPConnection::AppendHeader(const std::string& name, const std::string& value) {
    try {
        m_impl->headers.emplace_back(name, value);
    } catch (...) {
    }
}

void HTTPConnection::SetFileProgressCallback(FileProgressCallback callback) {
    m_impl->progress = std::move(callback);
}

// Copied now and read at the start of each later Perform.
void HTTPConnection::SetLimits(const RequestLimits& limits) { m_impl->limits = limits; }

void HTTPConnection::SetCancelFlag(CancelFlag cancel) { m_impl->cancel = std::move(cancel); }

Response HTTPConnection::GET(const std::string& url) {
    try {
        return m_impl->Perform(url, nullptr, 0, nullptr, nullptr);
    } catch (...) {
        // Any exception yields a default Response instead of propagating.
        return {};
    }
}

Response HTTPConnection::POST(const std::string& url, const std::string& body) {
    try {
        return m_impl->Perform(url, body.data(), body.size(), nullptr, nullptr);
    } catch (...) {
        return {};
    }
}

bool HTTPConnection::PerformUploadRequest(const std::string& url, Response& response, const void* data,
                                          size_t size) {
    try {
        // A null pointer with a non-zero size is refused before anything is sent.
        if (data == nullptr && size != 0) {
            response = {};
            return false;
        }
        // A zero-length body still needs a non-null pointer, or libcurl would read the body elsewhere.
        static const char kEmpty = 0;
        const char* body = data != nullptr ? static_cast<const char*>(data) : &kEmpty;
        response = m_impl->Perform(url, body, size, "application/octet-stream", nullptr);
        // True for any status of 100 or more, which covers every HTTP answer, including 4xx and
        // 5xx.
        return response.status >= 100;
    } catch (...) {
        return false;
    }
}

bool HTTPConnection::PerformDownloadRequest(const std::string& url, const std::string& targetPath,
                                            Response* response) {
    namespace fs = std::filesystem;
    try {
        if (targetPath.empty()) {
            return false;
        }
        const fs::path target(targetPath);
        // The body goes to "<target>.part" first: "/d/pkg.zip" downloads into "/d/pkg.zip.part",
        // and only a complete 2xx answer is renamed over the target.
        const fs::path temp = targetPath + ".part";
        Response result;
        bool written = false;
        {
            // Truncating discards a part file left from an earlier attempt.
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            if (!out) {
                os::DebugOutput("[HTTPConnection] cannot create " + temp.string());
                return false;
            }
            result = m_impl->Perform(url, nullptr, 0, nullptr, &out);
            out.flush();
            // The stream is checked after the flush, so a write that failed only while flushing
            // still counts as not written.
            written = out.good();
        }
        std::error_code error;
        // An unfollowed 3xx, any 4xx or 5xx, a libcurl failure or a failed write all delete the
        // part file.
        const bool ok = written && result.status >= 200 && result.status < 300;
        if (ok) {
            fs::rename(temp, target, error);
        }
        if (!ok || error) {
            std::error_code ignored;
            fs::remove(temp, ignored);
        }
        // The response is filled even on failure, so the caller can see why the download failed.
        if (response != nullptr) {
            *response = std::move(result);
        }
        return ok && !error;
    } catch (...) {
        return false;
    }
}

}  // namespace HTTPClient
