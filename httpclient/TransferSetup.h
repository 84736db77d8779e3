#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "RequestStatus.h"

class HttpHead;
class RequestThread;

// The libcurl side of a request worker, and the one place that sets a transfer's options: sets a handle
// up for one request (header list, options, byte range, time-outs), changes it between attempts (a
// retry's range and connect wait, a followed redirect) and before it is parked (the cookie jar), and
// carries libcurl's callbacks back to the worker. The body goes where the worker's answer decides once the
// final response headers are known: the body buffer, the request file at the offset the download has
// reached, a fragment's buffer (written whole after verification), or, for an HTTP error of a download, a
// bounded error text that never reaches the file. Everything runs on the thread that performs the
// transfer; only a header callback's decision may come from another thread.
class TransferSetup {
public:
    static constexpr int kMaxRedirects = 10;

    // Sets every option of `handle` for the worker's request. False (with the reason in the worker's error
    // message) for a null handle or head, and for a header value or cookie that holds a line break.
    static bool Apply(RequestThread& worker, CURL* handle, const std::shared_ptr<HttpHead>& head,
                      curl_read_callback read, curl_write_callback write, ProgressFlag flag,
                      bool applyTimeout);
    // The overall and connect time-outs of a transfer with an overall limit. A total of 0 or less comes from
    // the head (15 s when unset; a header callback's own time-out wins); a connect time-out of 0 or less
    // from the head (3 s when unset). Both are written back to the head; the connect wait applies only when
    // shorter than the total.
    static void ResetTimeout(RequestThread& worker, CURL* handle, int32_t total, int32_t connect);
    // Before the fast retry after a connect time-out: the connect wait doubles.
    static void WidenConnectTimeout(RequestThread& worker, CURL* handle);
    // A retried plain download asks for the bytes from `offset` on (0: the whole body).
    static void SetResumeRange(CURL* handle, int64_t offset);
    // Points the handle at a redirect's target, keeping the identity headers and cookies only for the same
    // origin and switching to GET where the answer's code asks for it. False when the header list cannot
    // be built.
    static bool ApplyRedirect(RequestThread& worker, CURL* handle, long code, const std::string& target,
                              bool sameOrigin);
    // Writes the handle's cookie jar, if the transfer set one, before the handle is parked.
    static void FlushCookieJar(const RequestThread& worker, CURL* handle);
    // True for a download whose host is not one of the trusted suffixes: it gets no identity headers.
    static bool ShouldSkipCookie(const std::shared_ptr<HttpHead>& head);
    // Replaces the worker's header list; without identity only Host (when asked) and User-Agent.
    static bool BuildHeaderList(RequestThread& worker, const HttpHead& head, bool identity, bool withHost,
                                std::string& error);

    // libcurl's callbacks; their user value is the worker (a RequestThread*) whose transfer runs. A
    // callback refuses (returns another count) when the worker is cancelled or the body is refused.
    static size_t HeaderFunction(char* buffer, size_t size, size_t count, void* worker);
    static size_t MemoryWriteFunction(char* buffer, size_t size, size_t count, void* worker);
    static size_t FileWriteFunction(char* buffer, size_t size, size_t count, void* worker);
    static size_t ReadFunction(char* buffer, size_t size, size_t count, void* worker);
    static int ProgressFunction(void* worker, curl_off_t downloadTotal, curl_off_t downloaded,
                                curl_off_t uploadTotal, curl_off_t uploaded);

private:
    static void DecideBodyTarget(RequestThread& worker);
    static size_t WriteBody(RequestThread& worker, const char* bytes, size_t length);
};
