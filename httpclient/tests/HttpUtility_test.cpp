/*
 * Tests for the free helper functions: percent encoding and decoding, standard Base64,
 * MIME-to-extension lookup, and host extraction controlled by a scheme flag and a label count.
 */
#include "HttpUtility.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpUtilityTest, UrlEncodeKeepsOnlyUnreservedCharacters) {
    // Only letters, digits and "-._~" pass through. Every other byte becomes an uppercase %XX
    // escape, so a multibyte character turns into one escape per byte.
    EXPECT_EQ(UrlEncode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(UrlEncode("a b&c=d/?"), "a%20b%26c%3Dd%2F%3F");
    EXPECT_EQ(UrlEncode("\xC3\xA9\n"), "%C3%A9%0A");
}

TEST(HttpUtilityTest, UrlDecodeRoundTripsAndRefusesMalformedEscapes) {
    // Lower-case hex is accepted, and '+' stays a plus rather than becoming a space.
    EXPECT_EQ(UrlDecode("a%20b%2fc+d"), "a b/c+d");
    EXPECT_EQ(UrlDecode(UrlEncode("\x01\xFFtext")), "\x01\xFFtext");
    // A truncated escape or one with non-hex digits is copied literally instead of failing.
    EXPECT_EQ(UrlDecode("bad%2"), "bad%2");
    EXPECT_EQ(UrlDecode("bad%zzok"), "bad%zzok");
}

TEST(HttpUtilityTest, Base64MatchesTheStandardAlphabet) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    // One, two and three input bytes give two, one and zero '=' pads. The last case checks that
    // the alphabet uses '+' and '/'.
    const Case cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                          {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
    for (const Case& c : cases) {
        EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(c.plain.data()),
                               static_cast<unsigned int>(c.plain.size())),
                  c.encoded);
        EXPECT_EQ(Base64Decode(c.encoded), c.plain);
    }
    EXPECT_EQ(Base64Decode("Zm9v!Zm9v"), "foo");  // stops at the first foreign character
}

TEST(HttpUtilityTest, MimeLookupIsWholeCaseInsensitiveAndFirstMatch) {
    // Lookup ignores case but must match the whole string, so a value carrying parameters finds
    // nothing.
    EXPECT_EQ(GetFileExtByMime("IMAGE/JPEG"), "jpg");
    EXPECT_EQ(GetFileExtByMime("application/octet-stream"), "");
    EXPECT_EQ(GetFileExtByMime("text/html"), "html");
    EXPECT_EQ(GetFileExtByMime("text/plain"), "txt");
    // When several extensions share one MIME type, the first listed wins, hence "mp2" for
    // video/mpeg.
    EXPECT_EQ(GetFileExtByMime("video/mpeg"), "mp2");
    EXPECT_EQ(GetFileExtByMime("video/x-flv"), "flv");
    EXPECT_EQ(GetFileExtByMime("application/pdf; charset=x"), "");
    EXPECT_EQ(GetFileExtByMime("application/unknown"), "");
}

TEST(HttpUtilityTest, GetHostCases) {
    struct Case {
        std::string url;
        bool withScheme;
        int labels;
        std::string host;
    };
    // Label 0 keeps the whole lower-cased host with its port. Label -1 keeps the last two labels.
    // Label 2 appends two path segments. A '?' right after the host ends it, and a URL with no
    // scheme runs to the first '/'.
    const Case cases[] = {
        {"https://API.Example.COM:8443/v1/items?q=/x", false, 0, "api.example.com:8443"},
        {"https://API.Example.COM:8443/v1/items?q=/x", true, 0, "https://api.example.com:8443"},
        {"https://a.b.Example.com/v1/items", false, -1, "example.com"},
        {"https://a.example.com/v1/items/9?x", false, 2, "a.example.com/v1/items"},
        {"http://h.example.com?x=/y", true, 0, "http://h.example.com"},
        {"h.example.com/path", false, 0, "h.example.com"},
        {"", true, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(GetHost(c.url, c.withScheme, c.labels), c.host) << c.url;
}

}  // namespace
