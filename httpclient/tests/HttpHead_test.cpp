/*
 * Tests for how a request head builds its body and behaves. They cover URL-encoding of a leading
 * payload field, the byte-exact layout of a multipart body and its header, request ids shared by
 * copies, a decorate key cached on first use, and which curl results are retried, with waits taken
 * from HttpSettings. The fixture restores default settings after every test so applied values do
 * not leak into later ones.
 */
#include "HttpHead.h"

#include <gtest/gtest.h>

#include <chrono>

#include "HttpSettings.h"

namespace {

class HttpHeadTest : public ::testing::Test {
protected:
    void TearDown() override { HttpSettings::Reset(); }
};

TEST_F(HttpHeadTest, PayloadTextIsEncodedOnlyWhenItStartsTheBody) {
    HttpHead head(HttpHead::VERB_GET);
    // Adding text to a GET body switches the verb to POST. The value is encoded only because the
    // body starts with "payload=".
    head.AddPostData("payload=a b&c");
    EXPECT_EQ(head.m_verb, HttpHead::VERB_POST);
    EXPECT_EQ(head.GetPostData(), "payload=a%20b%26c");

    HttpHead later(HttpHead::VERB_PUT);
    // Here "payload=" is not at the start, so the text is kept as given, but the verb still
    // becomes POST.
    later.AddPostData("x=1&payload=a b");
    EXPECT_EQ(later.GetPostData(), "x=1&payload=a b");
    EXPECT_EQ(later.m_verb, HttpHead::VERB_POST);

    HttpHead raw(HttpHead::VERB_PUT);
    // The overload with an explicit length stores raw bytes, zero byte included, and leaves the
    // PUT verb alone.
    raw.AddPostData("\x01\x00", 2);
    EXPECT_EQ(raw.m_verb, HttpHead::VERB_PUT);
    EXPECT_EQ(raw.GetPostData(), std::string("\x01\x00", 2));
}

TEST_F(HttpHeadTest, MultipartBodyAndHeaders) {
    HttpHead head(HttpHead::VERB_GET);
    head.AddMultipartFormData("name", "value");
    // The file part carries a zero byte and is passed with its size, so it must be copied whole
    // rather than as a C string.
    const char bytes[] = {'P', 'K', '\0', '\x03'};
    head.AddMultipartFormData("file", bytes, sizeof(bytes), "logs.zip");
    head.EndMultipartFormData();

    const std::string& boundary = HttpHead::DEFAULT_BOUNDARY();
    ASSERT_EQ(boundary.size(), 35u);
    // Each part is "--" plus the boundary, CRLF, a Content-Disposition line, a blank line, the
    // data and CRLF. The body closes with "--" plus the boundary, "--" and CRLF.
    std::string expected =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n" + "--" +
        boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logs.zip\"\r\n\r\n" +
        std::string(bytes, sizeof(bytes)) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(head.GetPostData(), expected);
    // The body begins with "--" plus the boundary, so five leading dashes means the boundary
    // itself starts with three.
    EXPECT_EQ(head.GetPostData().substr(0, 5), "-----");
    EXPECT_EQ(head.m_verb, HttpHead::VERB_POST);
    // Content-Length in the generated header must equal the full body size, including the closing
    // boundary line.
    EXPECT_EQ(head.m_multipartHeader,
              "Accept: */*\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                  "\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n");
}

TEST_F(HttpHeadTest, CopiesNameTheSameRequestAndFreshHeadsDiffer) {
    HttpHead first(HttpHead::VERB_GET);
    first.m_url = "http://a/";
    HttpHead copy = first;
    // A copy, and a move from a temporary copy, both keep the source's request id. A
    // default-constructed head draws a new one.
    HttpHead moved = std::move(HttpHead(first));
    EXPECT_EQ(copy.GetRequestId(), first.GetRequestId());
    EXPECT_EQ(moved.GetRequestId(), first.GetRequestId());
    EXPECT_NE(HttpHead().GetRequestId(), first.GetRequestId());
    // Thirty-six characters is the hyphenated UUID text form, and index 14 holds its version
    // digit.
    EXPECT_EQ(first.GetRequestId().size(), 36u);
    EXPECT_EQ(first.GetRequestId()[14], '4');  // version-4 UUID
}

TEST_F(HttpHeadTest, DecorateKeyIsCachedFromUrlBodyAndHeaders) {
    HttpHead head(HttpHead::VERB_POST);
    head.m_url = "http://h/p";
    head.m_postData = "b";
    head.m_extraHeader = "X: 1";
    // The key joins URL, post data and extra header with single spaces.
    EXPECT_EQ(head.GetDecoratekey(), "http://h/p b X: 1");
    head.m_url = "http://other/";
    // The key was computed on the first call and is reused, so the later URL change does not show.
    EXPECT_EQ(head.GetDecoratekey(), "http://h/p b X: 1");
}

TEST_F(HttpHeadTest, ShouldRetryOnlyRetriesTransientResults) {
    struct Case {
        CURLcode result;
        bool retried;
    };
    // Transient transfer results are retried, while resolve and connect failures, success and
    // failed peer verification are not. Each retry uses up one of three attempts, so the count
    // drops from 3 to 2 only for retried cases.
    const Case cases[] = {
        {CURLE_PARTIAL_FILE, true},       {CURLE_WRITE_ERROR, true}, {CURLE_READ_ERROR, true},
        {CURLE_OPERATION_TIMEDOUT, true}, {CURLE_GOT_NOTHING, true}, {CURLE_SEND_ERROR, true},
        {CURLE_RECV_ERROR, true},         {CURLE_AGAIN, true},       {CURLE_COULDNT_RESOLVE_HOST, false},
        {CURLE_COULDNT_CONNECT, false},   {CURLE_OK, false},         {CURLE_PEER_FAILED_VERIFICATION, false},
    };
    for (const Case& c : cases) {
        HttpHead head;
        EXPECT_EQ(head.ShouldRetry(c.result, true), c.retried) << c.result;
        EXPECT_EQ(head.GetLeftRetryTimes(), c.retried ? 2u : 3u) << c.result;
    }
    HttpHead off;
    off.m_bAutoRetry = false;
    // With auto-retry off, even a timeout is refused.
    EXPECT_FALSE(off.ShouldRetry(CURLE_OPERATION_TIMEDOUT, true));
}

TEST_F(HttpHeadTest, TimeoutRetriesThreeTimesWithGrowingPauses) {
    HttpSettings::Values values;
    // Custom waits are applied so the test runs quickly. The n-th retry should sleep about the
    // n-th wait, and the upper bound allows up to a second of scheduling slack.
    values.retryWaitsMs = {100, 300, 500};
    ASSERT_TRUE(HttpSettings::Apply(values));
    HttpHead head;
    const int expectedMs[] = {100, 300, 500};
    for (int expected : expectedMs) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(head.ShouldRetry(CURLE_OPERATION_TIMEDOUT, false));
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_GE(ms, expected);
        EXPECT_LT(ms, expected + 1000);
    }
    // A fourth retry is refused once all three attempts are spent.
    EXPECT_FALSE(head.ShouldRetry(CURLE_OPERATION_TIMEDOUT, false));
    EXPECT_EQ(head.GetLeftRetryTimes(), 0u);

    HttpHead noWait;
    auto start = std::chrono::steady_clock::now();
    // A true second argument returns at once without the configured pause, even under the default
    // waits.
    EXPECT_TRUE(noWait.ShouldRetry(CURLE_OPERATION_TIMEDOUT, true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// Each set holds one invalid value: a negative wait, a CA path that cannot be read, or an empty
// trusted suffix. Apply refuses it whole, and the default third wait of 5000 ms stays in place.
TEST_F(HttpHeadTest, SettingsRefuseBadValues) {
    HttpSettings::Values bad;
    bad.retryWaitsMs = {1, -1, 1};
    EXPECT_FALSE(HttpSettings::Apply(bad));
    HttpSettings::Values missingCa;
    missingCa.caFile = "/nonexistent/ca.pem";
    EXPECT_FALSE(HttpSettings::Apply(missingCa));
    HttpSettings::Values emptySuffix;
    emptySuffix.trustedDomainSuffixes = {""};
    EXPECT_FALSE(HttpSettings::Apply(emptySuffix));
    EXPECT_EQ(HttpSettings::Current().retryWaitsMs[2], 5000);
}

}  // namespace
