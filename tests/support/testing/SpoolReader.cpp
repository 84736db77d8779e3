/*
 * Reads a spool's events.jsonl line by line into events, drop records and the raw lines. Its keys
 * tell each line's kind. A drop record has "dropped". A context line has no "seq" and carries
 * userId and attributes. An event has "seq" and is merged onto a copy of the context line it
 * names. Contexts are keyed by instance and context number, so an event must come after its
 * context line.
 */
#include "testing/SpoolReader.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <fstream>
#include <utility>

namespace testsupport {

namespace fs = std::filesystem;

uint64_t SpoolContents::Dropped(const std::string& reason) const {
    uint64_t total = 0;
    // Sums the counts of every drop record with this reason; a reason never seen gives 0.
    for (const auto& drop : drops) total += drop.reason == reason ? drop.dropped : 0;
    return total;
}

SpoolContents ReadSpoolContents(const fs::path& folder) {
    SpoolContents contents;
    // Context lines seen so far, keyed by instance and context number.
    std::map<std::pair<std::string, uint64_t>, SpooledEvent> contexts;
    std::ifstream in(folder / "events.jsonl", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The last line is still parsed when its newline is missing.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the spool ends in a cut-short line";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Skips past the newline; on a final line without one, start becomes size plus one and the
        // loop ends.
        start = end + 1;
        contents.lines.push_back(line);
        Poco::JSON::Object::Ptr record;
        try {
            // ParseHandler(true) keeps object keys in the order written, which gives attributeKeys
            // the order the attributes were set.
            Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
            record = parser.parse(line).extract<Poco::JSON::Object::Ptr>();
        } catch (const Poco::Exception& error) {
            ADD_FAILURE() << "not a JSON object: " << line;
            continue;
        }
        const std::string instance = record->getValue<std::string>("instance");
        if (record->has("dropped")) {
            contents.drops.push_back(DropRecord{instance, record->getValue<uint64_t>("dropped"),
                                                record->getValue<std::string>("reason")});
            continue;
        }
        const uint64_t context = record->getValue<uint64_t>("context");
        if (!record->has("seq")) {
            SpooledEvent shared;
            shared.userId = record->getValue<std::string>("userId");
            const auto attributes = record->getObject("attributes");
            for (const auto& key : attributes->getNames()) {
                shared.attributeKeys.push_back(key);
                shared.attributes[key] = attributes->getValue<std::string>(key);
            }
            // A later context line with the same instance and number replaces the earlier one for
            // the events after it.
            contexts[{instance, context}] = std::move(shared);
            continue;
        }
        const auto found = contexts.find({instance, context});
        if (found == contexts.end()) {
            ADD_FAILURE() << "an event names a context line not before it: " << line;
            continue;
        }
        // The copy brings the context's userId and attributes; the event's own values are then set
        // on it.
        SpooledEvent event = found->second;
        event.instance = instance;
        event.seq = record->getValue<uint64_t>("seq");
        event.time = record->getValue<int64_t>("time");
        event.context = context;
        event.event = record->getValue<std::string>("event");
        event.level = record->getValue<int>("level");
        const auto fields = record->getObject("fields");
        for (const auto& key : fields->getNames()) event.fields[key] = fields->getValue<std::string>(key);
        contents.events.push_back(std::move(event));
    }
    return contents;
}

std::vector<SpooledEvent> ReadSpool(const fs::path& folder) { return ReadSpoolContents(folder).events; }

}  // namespace testsupport
