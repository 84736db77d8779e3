#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "SkeinExport.h"

namespace HTTPClient {

// The outcome of one request. `status` is the HTTP status code when a response arrived; when the
// transfer itself failed it is the libcurl error code instead (always below 100): 42 when the
// progress callback aborted the transfer or the request was cancelled, 7 when the server could not be
// reached, 28 on a time-out (the request's deadline included), 60 when the TLS peer could not be
// verified, 63 when the answer's body (or its header) outgrew its limit, and so on; 0 when no request
// was made (no Connect).
struct Response {
    int status = 0;
    std::string body;
    // Response header fields, names in lower case; a repeated field keeps its last value.
    std::map<std::string, std::string> headers;
};

// Progress of a transfer: (total bytes, bytes done so far) of the upload while sending a body, of
// the download otherwise; total is 0 while unknown. A non-zero return aborts the transfer.
using FileProgressCallback = std::function<int(int64_t total, int64_t done)>;

// Shared between the connections it may stop and the thread that stops them: once it is true, the
// running request ends within about a second with status 42, and every later one fails at once with
// 42. Never cleared by the connection.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// What one request may take in all.
struct RequestLimits {
    // Bytes of the answer's body as they are written (after libcurl has decoded a compressed body):
    // past them the transfer is abandoned with status 63, and a download's partial file is removed.
    int64_t maxBodyBytes = int64_t{1} << 20;
    // The whole request, redirects included, may take this long ...
    std::chrono::milliseconds deadline{30000};
    // ... plus one second for every this many bytes moved (sent and received), when above 0: a
    // transfer that keeps at least this rate is never cut short, one that crawls ends (status 28).
    int64_t floorBytesPerSecond = 0;
};

// A simple blocking HTTP(S) client on libcurl: create it with a base address (may be empty),
// Connect, set the cookie, headers and progress callback, then run requests. Addresses passed to
// the requests are used as they are when absolute (they contain "://"); otherwise they are joined
// to the base address with exactly one '/' between them.
//
// Addresses must be absolute http or https addresses once joined (no scheme is guessed); anything
// else fails with status 1 and sends nothing.
//
// Redirects: a GET follows at most 10 (status 47 after that), only to http and https and never from
// https to http; the cookie and every header added with AppendHeader (user agent, identity, languages)
// go only to the host and port of the address the request was made for, never across a redirect to
// another. A request with a body (POST, upload) is never redirected:
// libcurl would resend it as a GET, so a redirect answer comes back as its 3xx status and the request
// has failed.
// A redirect that is refused also comes back as its 3xx status (1 when it leads to another scheme).
//
// A request whose cookie, or a header added with AppendHeader, holds a line break (CR or LF) or a NUL,
// or a header whose name is empty or holds ':', fails with status 43 and sends nothing: such a value
// could add headers or a request of its own.
//
// Every request: TLS 1.2 at least, peers and host names verified against the system store, or against
// SkeinConfiguration::GetCaFile() when that is set; the process-wide proxy of SetProxyServer (when
// set); connect time-out 30 s; a transfer slower than 1 byte/s for 60 s is abandoned. Cookies and proxy
// passwords are never logged.
//
// Thread rules: one object is used by one thread at a time; the progress callback runs on that
// thread during the request. Different objects may run in parallel. GlobalInit and SetProxyServer
// may be called from any thread. No exception leaves any method.
class SKEIN_API HTTPConnection {
public:
    explicit HTTPConnection(const std::string& baseUrl = "");
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    // Initialises libcurl for the process; call once early, before other threads use it. Repeated
    // calls do nothing. False when libcurl cannot be initialised.
    static bool GlobalInit();
    // The proxy for every connection that calls Connect afterwards: `address` "host:port", `type`
    // a curl_proxytype value (0 HTTP, 1 HTTP/1.0, 4 SOCKS4, 5 SOCKS5, 6 SOCKS4A, 7 SOCKS5 with
    // remote names, 2 HTTPS), user and password for proxy authentication (empty: none). An empty
    // address removes the proxy. False for an unknown type (nothing changes).
    static bool SetProxyServer(const std::string& address, int type, const std::string& user,
                               const std::string& password);

    // Creates the transfer handle; false when libcurl cannot create one (requests then fail with
    // status 0). Calling it again starts over with a fresh handle and no cookie or headers.
    bool Connect();
    void SetBaseUrl(const std::string& baseUrl);
    // Sent as the "Cookie" header of every request ("name=value; name2=value2").
    void SetCookie(const std::string& cookie);
    // Adds a request header to every following request, in the order added.
    void AppendHeader(const std::string& name, const std::string& value);
    void SetFileProgressCallback(FileProgressCallback callback);
    // For every following request; kept by Connect.
    void SetLimits(const RequestLimits& limits);
    // The flag that stops this connection's requests (see CancelFlag); null: none. Kept by Connect.
    void SetCancelFlag(CancelFlag cancel);

    Response GET(const std::string& url);
    // POSTs `body` as it is (set a "Content-Type" header with AppendHeader).
    Response POST(const std::string& url, const std::string& body);
    // POSTs `size` bytes at `data` as the body, "Content-Type: application/octet-stream". The bytes
    // are read from `data` while they are sent, never copied as a whole: `data` (for example a
    // ZipHelper map view) must stay valid and unchanged for the call. True when the transfer
    // completed (whatever the status); `response` gets the outcome.
    bool PerformUploadRequest(const std::string& url, Response& response, const void* data, size_t size);
    // GETs `url` into the file `targetPath`: the body goes to a temporary file beside it, which
    // replaces `targetPath` only when the status is 2xx and the transfer completed. True then; on
    // failure the temporary file is removed and an existing `targetPath` stays as it was.
    bool PerformDownloadRequest(const std::string& url, const std::string& targetPath,
                                Response* response = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace HTTPClient
