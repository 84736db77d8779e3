#pragma once

#include <curl/curl.h>

#include <memory>

namespace net {

struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Owns one libcurl easy handle from the line that creates it. A handle is used by one thread at a
// time; libcurl keeps pointers to what its options were given, so those must outlive the transfer.
using CurlHandle = std::unique_ptr<CURL, CurlEasyFree>;

// libcurl's process-wide set-up, done once however often it is called (libcurl counts its users, so
// each library that carries this code may call it). False when libcurl could not be set up.
bool CurlGlobalInit();

// A fresh handle, after CurlGlobalInit; null when libcurl cannot make one.
CurlHandle NewCurlHandle();

}  // namespace net
