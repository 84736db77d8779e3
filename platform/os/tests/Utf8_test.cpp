#include "os/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
        text += ' ';
    }
    return text;
}

TEST(Utf8, RoundTripsEveryEncodedLength) {
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"\x7F", L"\x7F"},
        {"\xC2\x80", L"\x80"},
        {"\xDF\xBF", L"\x7FF"},
        {"\xE0\xA0\x80", L"\x800"},
        {"\xED\x9F\xBF", L"\xD7FF"},  // just below the surrogates
        {"\xEE\x80\x80", L"\xE000"},  // just above them
        {"\xEF\xBF\xBF", L"\xFFFF"},
        {"\xF0\x90\x80\x80", L"\U00010000"},
        {"\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        {"C:/logs/\xE6\x97\xA5\xE6\x9C\xAC.log", L"C:/logs/\u65E5\u672C.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::FromUtf8(c.utf8), c.wide) << Hex(c.utf8);
        EXPECT_EQ(os::ToUtf8(c.wide), c.utf8) << Hex(c.utf8);
    }
}

// The one rule for malformed UTF-8: a byte that cannot start a sequence is one U+FFFD; a sequence that
// breaks off, is overlong, encodes a surrogate or lies beyond U+10FFFF is one U+FFFD for the bytes that
// belong to it; decoding goes on at the first byte that does not belong, so a character after the
// fault is never lost.
TEST(Utf8, MalformedInputBecomesOneReplacementPerFault) {
    const struct {
        const char* what;
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"byte that starts nothing",
         "a\xFF"
         "b",
         L"a\uFFFDb"},
        {"lone continuation byte", "\x80", L"\uFFFD"},
        {"sequence cut by the end", "\xE6\x97", L"\uFFFD"},
        {"sequence cut by ASCII",
         "\xE6\x97"
         "A",
         L"\uFFFDA"},
        {"sequence cut by a new sequence", "\xF0\x9F\x98\xF0\x9F\x98\x80", L"\uFFFD\U0001F600"},
        {"overlong '/'", "\xC0\xAF", L"\uFFFD"},
        {"overlong NUL", "\xC0\x80", L"\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", L"\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD"},
        {"five-byte form", "\xF8\x88\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::FromUtf8(c.utf8), c.wide) << c.what;
        // What comes out is well formed: it survives the way back unchanged.
        EXPECT_EQ(os::FromUtf8(os::ToUtf8(os::FromUtf8(c.utf8))), c.wide) << c.what;
    }
}

// Wide text is UTF-32 here: a surrogate, even one of a pair, names no character.
TEST(Utf8, WideValuesThatAreNoCharacterBecomeReplacements) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        const char* what;
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {"lone surrogate", {static_cast<wchar_t>(0xD800)}, replacement},
        {"surrogate pair",
         {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)},
         replacement + replacement},
        {"beyond U+10FFFF", {static_cast<wchar_t>(0x110000), L'a'}, replacement + "a"},
        {"negative", {static_cast<wchar_t>(-1)}, replacement},
    };
    for (const auto& c : cases) EXPECT_EQ(os::ToUtf8(c.wide), c.utf8) << c.what;
}

}  // namespace
