#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// One spooled event, read back with the attributes and user id of the context line it names (in
// the order they were set).
struct SpooledEvent {
    std::string instance;
    uint64_t seq = 0;
    int64_t time = 0;
    std::string event;
    int level = 0;
    uint64_t context = 0;
    std::string userId;
    std::vector<std::string> attributeKeys;
    std::map<std::string, std::string> attributes;
    std::map<std::string, std::string> fields;
};

struct DropRecord {
    std::string instance;
    uint64_t dropped = 0;
    std::string reason;
};

// Everything in a spool folder's "events.jsonl". Every line must be a whole JSON object and every
// event must follow the context line it names (googletest failures otherwise).
struct SpoolContents {
    std::vector<SpooledEvent> events;
    std::vector<DropRecord> drops;
    std::vector<std::string> lines;

    uint64_t Dropped(const std::string& reason) const;
};

SpoolContents ReadSpoolContents(const std::filesystem::path& folder);
// The events alone.
std::vector<SpooledEvent> ReadSpool(const std::filesystem::path& folder);

}  // namespace testsupport
