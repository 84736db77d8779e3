/*
 * Parses text that a test expects to be JSON; when parsing fails it marks the running test failed
 * and returns a null value.
 */
#include "testing/Json.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

namespace testsupport {

Json::Value ExpectJson(const std::string& text) {
    std::optional<Json::Value> value = ParseJson(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(Json::Value());
}

}  // namespace testsupport
