/*
 * Sets the shared baseline options on a libcurl handle. It stops at the first option libcurl
 * refuses.
 */
#include "TransferBaseline.h"

namespace net {

bool TransferBaseline::Apply(CURL* handle, const UrlOrigin& origin, const std::string& caFile) {
    if (handle == nullptr) return false;
    // Each later step runs only while all before it succeeded, so a refusal leaves the later
    // options unset and the result false.
    bool ok = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // From an https origin only https is allowed after a redirect, which blocks a downgrade. An
    // http origin may move up to https.
    ok = ok && curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                                origin.IsHttps() ? "https" : "http,https") == CURLE_OK;
    // Redirects come back to the caller as responses, so RedirectRule can judge each one and strip
    // identity when the host changes.
    ok = ok && curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    // An empty caFile leaves libcurl's default certificate store in place.
    if (!caFile.empty()) ok = ok && curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    return ok;
}

}  // namespace net
