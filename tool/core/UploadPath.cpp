/*
 * Builds the relative storage address of one log upload from a session cookie and command values.
 * LocationCode pulls a location value out of the cookie, and EscapeComponent percent-encodes each
 * supplied piece so that it stays a single path or query segment. Build joins these with a fixed
 * prefix and a product folder chosen by service number.
 */
#include "UploadPath.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace {

// The order is the priority: the first name's value wins whenever it occurs, is non-empty and is
// followed by ';'.
constexpr std::array<std::wstring_view, 2> kLocationNames = {L"KESTREL_RE_LOC=", L"KESTREL_LOC="};

std::wstring ProductPart(int service) {
    switch (service) {
        // Only 0 and 1 name a product folder; other numbers leave it empty, so the segment starts
        // with '_'.
        case 0:
            return L"Ferrow-PC/Ferrow";
        case 1:
            return L"Lumbra-PC/Lumbra";
        default:
            return std::wstring();
    }
}

// Cookie and command values go into the address as data only: anything but the URL's unreserved
// characters is percent-encoded (UTF-8), so a '/', '?' or '#' in them cannot move the upload elsewhere.
std::wstring EscapeComponent(const std::wstring& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::wstring escaped;
    for (wchar_t c : text) {
        if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' ||
            c == L'.' || c == L'_' || c == L'~') {
            escaped += c;
            continue;
        }
        std::string utf8;
        const auto code = static_cast<uint32_t>(c);
        // Each code point is encoded straight to UTF-8 and every byte is escaped. Example: '/'
        // gives %2F, and U+00E9 gives the bytes C3 A9, so %C3%A9.
        if (code < 0x80) {
            utf8 += static_cast<char>(code);
        } else if (code < 0x800) {
            utf8 += static_cast<char>(0xC0 | (code >> 6));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (code >> 12));
            utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (code >> 18));
            utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        }
        for (unsigned char byte : utf8) {
            escaped += L'%';
            escaped += static_cast<wchar_t>(kHex[byte >> 4]);
            escaped += static_cast<wchar_t>(kHex[byte & 0x0F]);
        }
    }
    return escaped;
}

}  // namespace

std::wstring UploadPath::LocationCode(const std::wstring& cookie) {
    for (std::wstring_view name : kLocationNames) {
        // rfind takes the last occurrence; a match with no ';' after it, or with an empty value,
        // falls through to the next name.
        const size_t start = cookie.rfind(name);
        if (start == std::wstring::npos) {
            continue;
        }
        const size_t end = cookie.find(L';', start);
        if (end == std::wstring::npos) {
            continue;
        }
        const size_t valueStart = start + name.size();
        std::wstring value = cookie.substr(valueStart, end - valueStart);
        if (!value.empty()) {
            return value;
        }
    }
    return std::wstring();
}

std::wstring UploadPath::Build(const std::wstring& cookie, const std::wstring& brandText, int service,
                               const std::wstring& date, const std::wstring& time,
                               const std::wstring& ticketId) {
    // Without a cookie there is no location code, so no address is built at all.
    if (cookie.empty()) {
        return std::wstring();
    }
    std::wstring path = L"k/Corvane/r/";
    path += EscapeComponent(brandText) + L"-" + EscapeComponent(LocationCode(cookie)) + L"_" +
            EscapeComponent(date);
    path += L"/";
    // The product folder is taken from a fixed table and is not escaped, unlike every other value.
    path += ProductPart(service) + L"_" + EscapeComponent(time) + L"_" + EscapeComponent(ticketId);
    path += L"?";
    // Date and time are joined before escaping, so the resource name is their plain concatenation
    // with .zip appended.
    path += L"resourceName=" + EscapeComponent(date + time) + L".zip";
    return path;
}
