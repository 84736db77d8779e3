/*
 * Builds JSON update descriptions from real package bytes and reads back, from the reference
 * server's request journal, which byte ranges were asked for a package. Tests can then compare
 * those with the ranges expected for a section size.
 */
#include "PackageDescription.h"

#include <json/writer.h>

#include <algorithm>

#include "DevState.h"
#include "Digest.h"

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

Json::Value Describe(const std::string& content, int fragmentSize, bool withSha256) {
    Json::Value description;
    description["version"] = "9.0.0.0";
    description["totalSize"] = static_cast<int>(content.size());
    description["hash"] = nsUtility::BufferMd5(content.data(), content.size());
    if (withSha256)
        description["sha256"] = nsUtility::BufferDigests(content.data(), content.size(), true).sha256;
    Json::Value fragments(Json::arrayValue);
    // Fragments are numbered from 1 and the last one holds the remainder. For example, 10 bytes
    // with fragmentSize 4 give sizes 4, 4 and 2, and empty content gives an empty array.
    for (size_t offset = 0, index = 1; offset < content.size(); offset += fragmentSize, ++index) {
        const std::string part = content.substr(offset, fragmentSize);
        Json::Value fragment;
        fragment["index"] = static_cast<int>(index);
        fragment["size"] = static_cast<int>(part.size());
        fragment["hash"] = nsUtility::BufferMd5(part.data(), part.size());
        if (withSha256) fragment["sha256"] = nsUtility::BufferDigests(part.data(), part.size(), true).sha256;
        fragments.append(fragment);
    }
    description["fragments"] = fragments;
    return description;
}

std::vector<std::string> RangesAsked(DevState& state, const std::string& name) {
    std::vector<std::string> ranges;
    for (const auto& entry : state.Journal()) {
        if (entry.path != "/package/" + name) continue;
        for (const auto& [header, value] : entry.headers) {
            // Drops the first six characters, the "bytes=" unit of an HTTP Range header, keeping
            // only "a-b".
            if (header == "Range") ranges.push_back(value.substr(6));
        }
    }
    return ranges;
}

std::vector<std::string> SectionRanges(int first, int64_t size, int sectionSize) {
    std::vector<std::string> ranges;
    // Ends are inclusive and the last section is cut at the package end, with the start computed
    // in 64 bits. For example, first 1, size 10 and sectionSize 4 give "4-7" and "8-9".
    for (int64_t start = int64_t{first} * sectionSize; start < size; start += sectionSize) {
        ranges.push_back(std::to_string(start) + "-" +
                         std::to_string(std::min(start + sectionSize, size) - 1));
    }
    return ranges;
}
