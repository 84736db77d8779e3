// The control file of a kept download is outside input on the next start: only the exact form the
// upgrader writes is accepted, and every refusal says why.
#include "DownloadControl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using testing::HasSubstr;

namespace {

// A control for a 10-byte package in fragments of 4, 4 and 2 bytes, whose sizes sum to totalSize;
// the refusal tests edit its serialized text.
DownloadControl Sample() {
    DownloadControl control;
    control.identity = {"9.0.0.1",
                        10,
                        "0123456789abcdef0123456789abcdef",
                        "http://127.0.0.1:1/package/a",
                        {{1, 4, "00000000000000000000000000000001"},
                         {2, 4, "00000000000000000000000000000002"},
                         {3, 2, "00000000000000000000000000000003"}}};
    // Must stay below the three fragments: Parse refuses a "verified" list that names every
    // section.
    control.verifiedSections = 2;
    return control;
}

TEST(DownloadControl, WhatIsWrittenReadsBackEqual) {
    // From an empty "verified" list up to the largest count Parse accepts.
    for (const int32_t verified : {0, 1, 2}) {
        DownloadControl control = Sample();
        control.verifiedSections = verified;
        std::string why;
        const auto read = DownloadControl::Parse(control.Serialize(), why);
        ASSERT_TRUE(read) << why;
        EXPECT_TRUE(read->identity == control.identity);
        EXPECT_EQ(read->verifiedSections, verified);
    }
}

TEST(DownloadControl, TextAndNamesOutsideAsciiSurviveTheRoundTrip) {
    DownloadControl control = Sample();
    // Bytes above ASCII, quotes and a backslash must be escaped by Serialize and restored exactly
    // by Parse.
    control.identity.source = "http://127.0.0.1:1/package/\xc3\xa9t\xc3\xa9 \"quoted\"\\";
    // Built with an explicit length so the embedded null byte stays inside the four-byte string.
    control.identity.version = std::string("9\0.1", 4);
    control.identity.hash =
        "0123\xff"
        "56789abcdef0123456789abcdef";  // not valid UTF-8
    std::string why;
    const auto read = DownloadControl::Parse(control.Serialize(), why);
    ASSERT_TRUE(read) << why;
    EXPECT_TRUE(read->identity == control.identity);
}

// One textual edit of the sample's serialized form, and a substring the refusal reason must
// contain.
struct RefusedCase {
    const char* name;
    std::string from;  // replaced in the sample's text ...
    std::string to;    // ... by this
    const char* why;
};

TEST(DownloadControl, AnythingButTheWrittenFormIsRefusedWithItsReason) {
    const std::string good = Sample().Serialize();
    // Spans the whole "fragments" member up to its closing bracket, found just before the first
    // ],"hash", so the array can be swapped for an empty one.
    const size_t fragmentsAt = good.find("\"fragments\":");
    const std::string fragments = good.substr(fragmentsAt, good.find("],\"hash\"") + 1 - fragmentsAt);
    const std::vector<RefusedCase> cases = {
        {"empty", good, "", "not JSON"},
        {"cut short", good, good.substr(0, good.size() / 2), "not JSON"},
        {"trailing bytes", "\n", "}\n", "not JSON"},
        {"array root", good, "[" + good + "]", "not an object"},
        {"nesting beyond the limit", good, std::string(200, '[') + std::string(200, ']'), "not JSON"},
        {"duplicate member", "\"format\":1", "\"format\":1,\"format\":1", "not JSON"},
        {"unknown member", "\"format\":1", "\"format\":1,\"sha1\":\"x\"", "unknown member \"sha1\""},
        {"member missing", "\"format\":1,", "", "lacks \"format\""},
        {"other format", "\"format\":1", "\"format\":2", "\"format\" is not an integer from 1 to 1"},
        {"size as text", "\"totalSize\":10", "\"totalSize\":\"10\"", "\"totalSize\" is not an integer"},
        {"size beyond 32 bits", "\"totalSize\":10", "\"totalSize\":4294967306",
         "\"totalSize\" is not an integer"},
        {"size zero", "\"totalSize\":10", "\"totalSize\":0", "\"totalSize\" is not an integer"},
        {"size fractional", "\"totalSize\":10", "\"totalSize\":10.5", "\"totalSize\" is not an integer"},
        {"version as number", "\"version\":\"9.0.0.1\"", "\"version\":9", "\"version\" is not text"},
        {"fragments empty", fragments, "\"fragments\":[]", "not a non-empty array"},
        {"fragment of size zero", "\"size\":2", "\"size\":0", "\"size\" is not an integer from 1"},
        {"fragment with a negative size", "\"size\":2", "\"size\":-2", "\"size\" is not an integer from 1"},
        {"fragments beyond the size", "\"size\":2", "\"size\":3", "the fragments exceed \"totalSize\""},
        {"fragments short of the size", "\"size\":2", "\"size\":1", "the fragments fall short"},
        {"fragment with an extra member", "\"index\":1,", "\"index\":1,\"sha256\":\"\",", "unknown member"},
        {"fragment hash as number", "\"hash\":\"00000000000000000000000000000001\"", "\"hash\":1",
         "\"hash\" is not text"},
        {"verified out of order", "\"verified\":[0,1]", "\"verified\":[1,0]", "not the leading run"},
        {"verified with a gap", "\"verified\":[0,1]", "\"verified\":[0,2]", "not the leading run"},
        {"verified negative", "\"verified\":[0,1]", "\"verified\":[-1,0]", "not the leading run"},
        {"verified as text", "\"verified\":[0,1]", "\"verified\":[\"0\",\"1\"]", "not the leading run"},
        {"every section verified", "\"verified\":[0,1]", "\"verified\":[0,1,2]", "names every section"},
        {"verified as a count", "\"verified\":[0,1]", "\"verified\":2", "\"verified\" is not an array"},
        {"oversized", good, good + std::string(DownloadControl::kMaxBytes, ' '), "larger than"},
    };
    // Only the first occurrence of from is replaced; the assertion stops a case whose text no
    // longer appears in the serialized form, for example after its spacing or member order
    // changes.
    for (const auto& c : cases) {
        std::string text = good;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        text.replace(at, c.from.size(), c.to);
        std::string why;
        // Parse must fail and still fill why with a reason naming the fault.
        EXPECT_FALSE(DownloadControl::Parse(text, why)) << c.name;
        EXPECT_THAT(why, HasSubstr(c.why)) << c.name;
    }
}

}  // namespace
