#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

class DevState;

// Update descriptions of real package bytes, and what the reference server was asked for them.

// JSON on one line.
std::string Compact(const Json::Value& value);
// A description (version 9.0.0.0) of `content` cut into fragments of `fragmentSize` bytes, with the
// MD5 of each fragment and of the whole, and their SHA-256 beside them when asked.
Json::Value Describe(const std::string& content, int fragmentSize, bool withSha256 = false);
// The byte ranges ("a-b") asked of the package `name`, in order.
std::vector<std::string> RangesAsked(DevState& state, const std::string& name);
// The ranges ("a-b") of sections `first` to the last of a package of `size` bytes.
std::vector<std::string> SectionRanges(int first, int64_t size, int sectionSize);
