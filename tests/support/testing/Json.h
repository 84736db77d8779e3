#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "json_text/JsonText.h"

namespace testsupport {

// `text` as JSON (comments allowed, as the programs under test read it); nothing when it is not JSON.
using ::ParseJson;
// `text` as JSON, where the test expects JSON: a failure of the running test (and null) when it is not.
Json::Value ExpectJson(const std::string& text);

}  // namespace testsupport
