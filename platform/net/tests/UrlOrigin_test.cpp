/*
 * Checks UrlOrigin::Parse against a table of addresses, comparing the whole optional result.
 */
#include "net/UrlOrigin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct OriginCase {
    const char* url;
    std::optional<net::UrlOrigin> expected;
};

class UrlOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(UrlOriginTest, NamesTheHostLibcurlConnectsTo) {
    const OriginCase& c = GetParam();
    // Comparing the optionals checks both whether a value is present and, through the defaulted
    // operator==, every field.
    EXPECT_EQ(net::UrlOrigin::Parse(c.url), c.expected) << c.url;
}

// The rows show lower-casing, default ports 443 and 80 filled in, and an IPv6 host kept in
// brackets. User info and fragments are ignored. Anything that is not absolute http or https gives
// nothing, including a bare host and the empty string.
INSTANTIATE_TEST_SUITE_P(
    Addresses, UrlOriginTest,
    ::testing::Values(
        OriginCase{"HTTPS://Api.Example.COM/v1?x=1", net::UrlOrigin{"https", "api.example.com", "443"}},
        OriginCase{"http://127.0.0.1:8080/path", net::UrlOrigin{"http", "127.0.0.1", "8080"}},
        OriginCase{"http://host.example/", net::UrlOrigin{"http", "host.example", "80"}},
        // User info and fragments do not change where the request goes.
        OriginCase{"https://trusted.example@evil.example/x#trusted.example",
                   net::UrlOrigin{"https", "evil.example", "443"}},
        OriginCase{"http://[::1]:9/", net::UrlOrigin{"http", "[::1]", "9"}},
        // Anything but absolute http and https: no scheme is guessed.
        OriginCase{"host.example/path", std::nullopt}, OriginCase{"/relative/path", std::nullopt},
        OriginCase{"ftp://host.example/file", std::nullopt}, OriginCase{"file:///etc/passwd", std::nullopt},
        OriginCase{"gopher://host.example/", std::nullopt}, OriginCase{"http://", std::nullopt},
        OriginCase{"", std::nullopt}));

}  // namespace
