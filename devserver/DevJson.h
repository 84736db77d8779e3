#pragma once

#include <json/value.h>

#include <optional>
#include <string>

// JSON as the reference server writes it (one line, no indentation) and reads a control body or a
// report (comments allowed, as the components' own reader does).
std::string CompactJson(const Json::Value& value);
std::optional<Json::Value> ParseJson(const std::string& text);
