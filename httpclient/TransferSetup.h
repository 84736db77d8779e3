#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "RequestStatus.h"

class HttpHead;
class RequestThread;

// The libcurl side of a request worker: sets a handle up for one request (header list, options, byte
// range, time-outs) and carries libcurl's callbacks back to the worker. The body goes where the worker's
// answer decides once the final response headers are known: the body buffer, the request file at the
// offset the download has reached, a fragment's buffer (written whole after verification), or, for an
// HTTP error of a download, a bounded error text that never reaches the file. Everything runs on the
// thread that performs the transfer; only a header callback's decision may come from another thread.
class TransferSetup {
public:
    static constexpr int kMaxRedirects = 10;

    // Sets every option of `handle` for the worker's request. False (with the reason in the worker's error
    // message) for a null handle or head, and for a header value or cookie that holds a line break.
    static bool Apply(RequestThread& worker, CURL* handle, const std::shared_ptr<HttpHead>& head,
                      curl_read_callback read, curl_write_callback write, ProgressFlag flag,
                      bool applyTimeout);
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
