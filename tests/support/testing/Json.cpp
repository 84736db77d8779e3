#include "testing/Json.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

namespace testsupport {

std::optional<Json::Value> ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
    return value;
}

Json::Value ExpectJson(const std::string& text) {
    std::optional<Json::Value> value = ParseJson(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(Json::Value());
}

}  // namespace testsupport
