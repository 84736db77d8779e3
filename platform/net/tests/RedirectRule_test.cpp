/*
 * Table-driven test: each address pair is parsed with UrlOrigin and checked against Judge's
 * verdict. When the target parses, KeepsIdentity is checked too.
 */
#include "net/RedirectRule.h"

#include <gtest/gtest.h>

namespace {

using net::RedirectRule;
using net::UrlOrigin;
using Verdict = RedirectRule::Verdict;

struct RedirectCase {
    const char* from;
    const char* to;
    Verdict verdict;
    bool keepsIdentity;
};

class RedirectRuleTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectRuleTest, JudgesTheNextAddress) {
    const RedirectCase& c = GetParam();
    // Every from address in the table parses, so the optional is dereferenced directly.
    const UrlOrigin from = *UrlOrigin::Parse(c.from);
    const std::optional<UrlOrigin> to = UrlOrigin::Parse(c.to);
    EXPECT_EQ(RedirectRule::Judge(from, to), c.verdict) << c.from << " -> " << c.to;
    // KeepsIdentity needs a parsed target, so the kNotWeb rows check only the verdict. Their
    // keepsIdentity field is not read.
    if (to) {
        EXPECT_EQ(RedirectRule::KeepsIdentity(from, *to), c.keepsIdentity) << c.from << " -> " << c.to;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, RedirectRuleTest,
    ::testing::Values(
        RedirectCase{"http://a.example/", "http://a.example/next", Verdict::kFollow, true},
        RedirectCase{"http://a.example/", "https://a.example/", Verdict::kFollow, false},
        RedirectCase{"https://a.example/", "https://A.EXAMPLE:443/x", Verdict::kFollow, true},
        RedirectCase{"http://a.example:443/", "https://a.example/", Verdict::kFollow, false},
        RedirectCase{"https://a.example/", "http://a.example/", Verdict::kDowngrade, false},
        RedirectCase{"https://a.example/", "https://b.example/", Verdict::kFollow, false},
        RedirectCase{"http://a.example:8080/", "http://a.example:8081/", Verdict::kFollow, false},
        RedirectCase{"http://a.example/", "http://a.example@b.example/", Verdict::kFollow, false},
        RedirectCase{"http://a.example/", "file:///etc/passwd", Verdict::kNotWeb, false},
        RedirectCase{"https://a.example/", "ftp://a.example/", Verdict::kNotWeb, false}));

}  // namespace
