#include "StringConvert.h"

#include <gtest/gtest.h>

#include "Encrypt.h"
#include "support/TlsTestServer.h"
#include "testing/TempFolder.h"
#include "testing/TestHttpServer.h"

namespace {

TEST(StringConvertTest, RoundTripsEveryPlane) {
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"C:/logs/app.log", L"C:/logs/app.log"},
        {"\xED\x95\x9C\xEA\xB8\x80", L"\uD55C\uAE00"},                    // Hangul
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", L"\u65E5\u672C\u8A9E"},  // Kanji
        {"\xF0\x9F\x98\x80", L"\U0001F600"},                              // outside the BMP
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringToWString(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(WStringToString(c.wide), c.utf8) << c.utf8;
    }
}

// The exported names keep the OS layer's rule (os_Utf8 holds the whole table): one U+FFFD per broken
// sequence, and wide text is UTF-32, so a surrogate pair is two faults rather than one character.
TEST(StringConvertTest, MalformedTextFollowsTheOneRule) {
    EXPECT_EQ(StringToWString("a\xFF"
                              "b"),
              L"a\uFFFDb");
    EXPECT_EQ(StringToWString("\xE6\x97"
                              "A"),
              L"\uFFFDA");
    EXPECT_EQ(StringToWString("\xED\xA0\x80"), L"\uFFFD");
    const std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(WStringToString(pair), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(EncryptTest, Sha1MatchesTheSystemTool) {
    testsupport::TempFolder dir;
    for (const std::string& text : {std::string(), std::string("123_4C4C4544-0042-3510-8052-B4C04F4A3732"),
                                    std::string(100000, 'x') + "\n\xE6\x97\xA5"}) {
        const std::string path = (dir / "input").string();
        skeintest::WriteFile(path, text);
        std::string output;
        ASSERT_EQ(skeintest::RunCommand("sha1sum '" + path + "'", &output), 0);
        const std::string digest = Encrypt::ToSHA1(text);
        EXPECT_EQ(digest.size(), 40u);
        EXPECT_EQ(digest, output.substr(0, 40));
    }
}

}  // namespace
