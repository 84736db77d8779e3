/*
 * Parses an address with libcurl's URL parser and keeps only scheme, host and port, lower-cased.
 * Comparing origins then matches the host libcurl would really connect to, not what the text
 * appears to name.
 */
#include "UrlOrigin.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace net {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Reads one part of the parsed address. A part that is missing or fails to read gives an empty
// string.
std::string Part(CURLU* url, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(url, which, &text, flags) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    // Each byte goes through unsigned char, so bytes above 127 are valid arguments to tolower.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

}  // namespace

std::optional<UrlOrigin> UrlOrigin::Parse(const std::string& url) {
    const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    UrlOrigin origin{Part(parsed.get(), CURLUPART_SCHEME, 0), Part(parsed.get(), CURLUPART_HOST, 0),
                     Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    // Refuses schemes the parser accepted, such as ftp or file, and any address left without a
    // host.
    if ((origin.scheme != "http" && origin.scheme != "https") || origin.host.empty()) return std::nullopt;
    return origin;
}

}  // namespace net
