#pragma once

#include <curl/curl.h>

#include <string>

#include "net/UrlOrigin.h"

namespace net {

// The rules every transfer handle of this system gets, whoever runs the request:
// - it speaks http and https only, also after a redirect, and never https to http after one;
// - libcurl follows no redirect itself: the caller judges each with RedirectRule and starts the next
//   transfer, so the cookie and identity headers can stay with their host;
// - TLS 1.2 at least, peers and host names verified against the system store, or against `caFile`
//   when that is not empty (private servers, tests);
// - no signals (time-outs in threads).
// Apply after curl_easy_reset and before the caller's own options.
class TransferBaseline {
public:
    // `origin` is that of the address the handle is about to fetch. False when libcurl refused any of
    // the options: the handle must not be used then.
    static bool Apply(CURL* handle, const UrlOrigin& origin, const std::string& caFile);
};

}  // namespace net
