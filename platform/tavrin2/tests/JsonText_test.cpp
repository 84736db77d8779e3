/*
 * Checks that AppendJsonString writes a quoted JSON literal with quotes, backslashes and control
 * bytes escaped. Valid multi-byte UTF-8 passes through unchanged and invalid bytes are replaced,
 * and each result must also parse with Poco's JSON parser.
 */
#include "../JsonText.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
    std::string input;
    std::string expected;
};

class JsonTextEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonTextEscape, WritesAValidLiteral) {
    std::string out;
    tavrin2::AppendJsonString(out, GetParam().input);
    EXPECT_EQ(out, GetParam().expected);
    // Whatever went in, the result parses back as a JSON string.
    Poco::JSON::Parser parser;
    // The literal is wrapped in an array so that it forms a complete document for the parser.
    EXPECT_NO_THROW(parser.parse("[" + out + "]"));
}

// In the invalid-input cases each rejected byte maps to one copy of the same three-byte sequence;
// the two-, two- and three-byte inputs yield two, two and three copies.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JsonTextEscape,
    testing::Values(EscapeCase{"plain", "\"plain\""}, EscapeCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                    EscapeCase{"tab\there\nline", "\"tab\\there\\nline\""},
                    EscapeCase{std::string("nul\0x\x1f", 6), "\"nul\\u0000x\\u001f\""},
                    EscapeCase{"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                               "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
                    EscapeCase{"bad\xff", "\"bad\xef\xbf\xbd\""},
                    EscapeCase{"overlong\xc0\x80", "\"overlong\xef\xbf\xbd\xef\xbf\xbd\""},
                    EscapeCase{"cut\xe4\xb8", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
                    EscapeCase{"surrogate\xed\xa0\x80",
                               "\"surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}));

}  // namespace
