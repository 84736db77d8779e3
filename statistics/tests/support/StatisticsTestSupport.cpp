/*
 * Test helpers for the statistics tests: a temporary folder removed with its contents at
 * destruction, a reader that rebuilds spooled events from the spool's JSON-lines file, and a named
 * network namespace driven through the ip command. ReadSpool pairs two kinds of records: context
 * records carry a user id and attributes, and event records name a context and inherit those
 * attributes.
 */
#include "StatisticsTestSupport.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>

namespace statistics_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "statistics-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer.
    m_path = mkdtemp(pattern.data());
}

TempDir::~TempDir() { fs::remove_all(m_path); }

std::vector<SpooledEvent> ReadSpool(const fs::path& folder) {
    std::vector<SpooledEvent> events;
    std::map<int, SpooledEvent> contexts;  // attributes and user id by context number
    std::ifstream in(folder / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
        // The handler is built to keep object key order, so attributeKeys lists attributes in the
        // order they were written.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        const auto record = parser.parse(line).extract<Poco::JSON::Object::Ptr>();
        const int context = record->getValue<int>("context");
        // A record without "seq" is a context; a later context with the same number appends to the
        // earlier one.
        if (!record->has("seq")) {
            SpooledEvent& shared = contexts[context];
            shared.userId = record->getValue<std::string>("userId");
            const auto attributes = record->getObject("attributes");
            for (const auto& key : attributes->getNames()) {
                shared.attributeKeys.push_back(key);
                shared.attributes[key] = attributes->getValue<std::string>(key);
            }
            continue;
        }
        // Copies the context's attributes and user id; at() throws when an event names a context
        // not read yet.
        SpooledEvent event = contexts.at(context);
        event.event = record->getValue<std::string>("event");
        event.level = record->getValue<int>("level");
        const auto fields = record->getObject("fields");
        for (const auto& key : fields->getNames()) event.fields[key] = fields->getValue<std::string>(key);
        events.push_back(std::move(event));
    }
    return events;
}

namespace {
// Output is discarded; true only for exit status 0.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
}  // namespace

PrivateNetns::PrivateNetns(const std::string& purpose)
    : m_name("kst-" + purpose + "-" + std::to_string(getpid())) {
    m_ready = geteuid() == 0 && Shell("ip netns add " + m_name);
}

PrivateNetns::~PrivateNetns() {
    // Only a namespace this object created is deleted.
    if (m_ready) Shell("ip netns del " + m_name);
}

bool PrivateNetns::Exec(const std::string& command) const { return Shell("ip -n " + m_name + " " + command); }

bool PrivateNetns::AddInterface() const {
    // Tries a dummy link first and falls back to a veth pair; either way d0 must then be brought
    // up.
    return (Exec("link add d0 type dummy") || Exec("link add d0 type veth peer name d0peer")) &&
           Exec("link set d0 up");
}

}  // namespace statistics_test
