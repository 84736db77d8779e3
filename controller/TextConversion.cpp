/*
 * Converts between wide strings and UTF-8 with Poco's TextConverter, treating each wchar_t as one
 * UTF-32 code unit. Any exception yields an empty string.
 */
#include "TextConversion.h"

#include <Poco/TextConverter.h>
#include <Poco/UTF32Encoding.h>
#include <Poco/UTF8Encoding.h>

#include <cstring>

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 here");

std::string ToUtf8(const std::wstring& text) {
    std::string result;
    try {
        Poco::UTF32Encoding source;
        Poco::UTF8Encoding target;
        Poco::TextConverter converter(source, target, '?');
        // The length is given in bytes: L"é" is one wchar_t, so four bytes go in and the two bytes
        // C3 A9 come out.
        converter.convert(text.data(), static_cast<int>(text.size() * sizeof(wchar_t)), result);
    } catch (...) {
        result.clear();
    }
    return result;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring result;
    try {
        Poco::UTF8Encoding source;
        Poco::UTF32Encoding target;
        Poco::TextConverter converter(source, target, '?');
        std::string bytes;
        converter.convert(text.data(), static_cast<int>(text.size()), bytes);
        // Only whole four-byte units are kept, and their bytes are copied directly into wchar_t
        // storage.
        result.resize(bytes.size() / sizeof(wchar_t));
        std::memcpy(result.data(), bytes.data(), result.size() * sizeof(wchar_t));
    } catch (...) {
        result.clear();
    }
    return result;
}
