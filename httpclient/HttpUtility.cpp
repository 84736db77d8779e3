/*
 * Stateless string helpers: percent-encoding both ways, Base64 both ways, and reverse MIME lookup
 * in an ordered table. The URL functions hand parsing to libcurl's URL API, so a host is read the
 * way a transfer would connect to it. They share a small owning handle and a getter that turns any
 * libcurl failure or absent part into an empty string.
 */
#include "HttpUtility.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Accepts both cases, so "%2f" and "%2F" decode alike; -1 marks a non-hex character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Searched in order; the first match wins, so the order is part of the behaviour.
constexpr std::array<std::pair<std::string_view, std::string_view>, 87> kMimeTable = {{
    {"", "application/octet-stream"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"tab", "text/tab-separated-values"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"rtf", "application/rtf"},
    {"sxw", "application/vnd.sun.xml.writer"},
    {"txt", "text/plain"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pdf", "application/pdf"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"wmf", "image/x-wmf"},
    {"atom", "application/atom+xml"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"js", "application/javascript"},
    {"ogg", "application/ogg"},
    {"ps", "application/postscript"},
    {"woff", "application/x-woff"},
    {"xhtml", "application/xhtml+xml"},
    {"xht", "application/xhtml+xml"},
    {"zip", "application/zip"},
    {"gz", "application/x-gzip"},
    {"rar", "application/rar"},
    {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia-vbr"},
    {"swf", "application/x-shockwave-flash"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"mid", "audio/mid"},
    {"rmi", "audio/mid"},
    {"mp3", "audio/mpeg"},
    {"aif", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"m3u", "audio/x-mpegurl"},
    {"ra", "audio/vnd.rn-realaudio"},
    {"ram", "audio/vnd.rn-realaudio"},
    {"wav", "audio/x-wave"},
    {"wma", "audio/x-ms-wma"},
    {"m4a", "audio/x-m4a"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jfif", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ico", "image/vnd.microsoft.icon"},
    {"css", "text/css"},
    {"bas", "text/plain"},
    {"c", "text/plain"},
    {"h", "text/plain"},
    {"rtx", "text/richtext"},
    {"mp2", "video/mpeg"},
    {"mpa", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpv2", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"lsf", "video/x-la-asf"},
    {"lsx", "video/x-la-asf"},
    {"asf", "video/x-ms-asf"},
    {"asr", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"3gp", "video/3gpp"},
    {"3gpp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"movie", "video/x-sgi-movie"},
    {"mp4", "video/mp4"},
    {"wmv", "video/x-ms-wmv"},
    {"webm", "video/webm"},
    {"m4v", "video/x-m4v"},
    {"flv", "video/x-flv"},
}};

}  // namespace

std::string UrlEncode(const std::string& text) {
    std::string out;
    // In the worst case every byte becomes three characters, so reserving three times the length
    // avoids regrowth.
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        // The 0x80 test keeps bytes that the locale might call alphanumeric escaped: a UTF-8 "é"
        // (C3 A9) comes out as "%C3%A9" and a space as "%20".
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0x0F];
        }
    }
    return out;
}

std::string UrlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the '%'. In "ab%4" the '%' at index 2 has only one,
        // so the whole input is returned undecoded rather than a partial result.
        if (i + 2 >= text.size()) return text;
        int high = HexValue(text[i + 1]);
        int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return text;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string Base64Encode(const unsigned char* bytes, unsigned int length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    unsigned int i = 0;
    // Handles full three-byte groups only. For 5 bytes it runs once (i = 0) and leaves i = 3, with
    // two bytes for the tail branch; reserve gave (5+2)/3*4 = 8 characters.
    for (; i + 2 < length; i += 3) {
        uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += kBase64Alphabet[n & 63];
    }
    // One leftover byte yields two characters and "==", two leftover bytes yield three characters
    // and "=", so the output length is always a multiple of four.
    if (i + 1 == length) {
        uint32_t n = bytes[i] << 16;
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == length) {
        uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        int value = Base64Value(c);
        if (value < 0) break;  // "=" and foreign characters both end the data
        // Only the low bits matter: older bits shift off the top of the 32-bit accumulator
        // harmlessly, because each byte is taken with a mask.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        // A byte is emitted each time eight bits have gathered. For "TQ==" the count reaches 12
        // bits after two characters, one byte comes out, four bits stay, and '=' ends the loop.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    return out;
}

std::string GetFileExtByMime(const std::string& mime) {
    // Only the query is lowered, since the table's types are already lower case; "Image/JPEG"
    // still matches and returns "jpg", the first of its rows.
    std::string wanted = ToLowerAscii(mime);
    for (const auto& [extension, type] : kMimeTable) {
        // The first row maps application/octet-stream to an empty extension, so that type returns
        // "" just like an unknown one. "text/plain" returns "txt" because that row precedes "bas",
        // "c" and "h".
        if (wanted == type) return std::string(extension);
    }
    return {};
}

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::string UrlPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    // A missing part, such as a port not written in the URL, comes back as a libcurl error and
    // becomes "". The returned copy is freed with curl_free, as libcurl requires.
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string text = value;
    curl_free(value);
    return text;
}

UrlHandle ParseUrl(const std::string& text, unsigned int flags) {
    UrlHandle url(curl_url());
    // Null on allocation failure or when libcurl rejects the text, so callers test one condition.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return nullptr;
    return url;
}

}  // namespace

std::string GetHost(const std::string& url, bool withScheme, int labels) {
    if (url.empty()) return {};
    // Only a written scheme is reported back. Without "://", libcurl is told to guess one so that
    // a bare "host/path" still parses.
    bool hasScheme = url.find("://") != std::string::npos;
    UrlHandle parsed = ParseUrl(url, CURLU_NON_SUPPORT_SCHEME | (hasScheme ? 0 : CURLU_GUESS_SCHEME));
    if (!parsed) return {};
    std::string host = UrlPart(parsed.get(), CURLUPART_HOST);
    if (host.empty()) return {};
    std::string port = UrlPart(parsed.get(), CURLUPART_PORT);
    // Keeps the last two labels: for "a.b.example.org" the last dot precedes "org" and the one
    // before it precedes "example", giving "example.org". A host with one dot or none stays as it
    // is; last > 0 keeps last - 1 from wrapping when the only dot leads.
    if (labels < 0) {
        size_t last = host.rfind('.');
        if (last != std::string::npos && last > 0) {
            size_t previous = host.rfind('.', last - 1);
            if (previous != std::string::npos) host = host.substr(previous + 1);
        }
    }
    std::string result;
    if (withScheme && hasScheme) result = UrlPart(parsed.get(), CURLUPART_SCHEME) + "://";
    result += host;
    if (!port.empty()) result += ":" + port;
    // Appends whole path segments with their leading '/'. For path "/v1/files/x" and labels 2,
    // "/v1" and "/files" are added; a bare "/" or an empty segment stops the walk.
    if (labels > 0) {
        std::string path = UrlPart(parsed.get(), CURLUPART_PATH);
        size_t position = 0;
        for (int i = 0; i < labels && position < path.size(); ++i) {
            size_t next = path.find('/', position + 1);
            std::string segment =
                path.substr(position, next == std::string::npos ? std::string::npos : next - position);
            if (segment.size() <= 1) break;
            result += segment;
            if (next == std::string::npos) break;
            position = next;
        }
    }
    return ToLowerAscii(result);
}

std::string ResolveUrl(const std::string& base, const std::string& location) {
    UrlHandle parsed = ParseUrl(base, CURLU_NON_SUPPORT_SCHEME);
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    return UrlPart(parsed.get(), CURLUPART_URL);
}

bool HostHasSuffix(const std::string& host, const std::vector<std::string>& suffixes) {
    if (host.empty()) return false;
    for (const std::string& suffix : suffixes) {
        // Tail comparison: suffix ".example.net" matches "cdn.example.net"; the size check keeps
        // compare inside the host.
        if (host.size() >= suffix.size() &&
            host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
        // Matches the bare domain itself: "example.net" matches suffix ".example.net". A lone "."
        // suffix is excluded by the size test.
        if (suffix.size() > 1 && suffix.front() == '.' && host == suffix.substr(1)) return true;
    }
    return false;
}

bool ParseWholeNumber(const std::string& text, int64_t& value) {
    // At most eighteen digits keep the result below 10^18, so result * 10 + digit never overflows
    // int64_t; a sign, a blank or a 19th digit is refused.
    if (text.empty() || text.size() > 18) return false;
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    value = result;
    return true;
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string TrimChars(const std::string& text, const char* blanks) {
    size_t first = text.find_first_not_of(blanks);
    // Empty text or text made only of blanks gives "", which also keeps last - first from being
    // computed on npos.
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitAll(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        // A missing separator takes the rest of the text, so "a,,b" gives {"a", "", "b"} and ""
        // gives one empty piece.
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}
