/*
 * Runs libcurl's process-wide set-up once, and hands out owned easy handles only after it has
 * succeeded.
 */
#include "CurlHandle.h"

namespace net {

bool CurlGlobalInit() {
    // A function-local static is set up once, even when several threads call at the same time. A
    // failed set-up is kept and never retried.
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialized;
}

CurlHandle NewCurlHandle() {
    if (!CurlGlobalInit()) return {};
    return CurlHandle(curl_easy_init());
}

}  // namespace net
