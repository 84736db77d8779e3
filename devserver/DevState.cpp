/*
 * Holds the reference server's memory behind one mutex: command bodies per ticket, fault switches
 * per endpoint, the numbered journal, feedback reports and uploads, each read back as a copy.
 * Record numbers entries from 1 upward and, with a data folder, appends each as one compact JSON
 * line to journal.jsonl before keeping it. AddFeedback writes each report to its own numbered file
 * under feedback. Files get owner-only permission before their first write, and an empty data
 * folder skips all file work.
 */
#include "DevState.h"

#include <cstdio>
#include <fstream>

#include "json_text/JsonText.h"

namespace {

// Creates `file` empty with owner-only access before anything is written to it.
void CreatePrivateFile(const std::filesystem::path& file) {
    std::error_code ec;
    // An existing file is left untouched and keeps its permissions; errors from the check only go
    // to ec.
    if (std::filesystem::exists(file, ec)) return;
    // Append mode creates the file without truncating, and closing at once leaves it empty, so the
    // permissions are set before any data goes in.
    std::ofstream(file, std::ios::binary | std::ios::app).close();
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
}

}  // namespace

std::string DevEndpointName(DevEndpoint endpoint) {
    switch (endpoint) {
        case DevEndpoint::Command:
            return "command";
        case DevEndpoint::Storage:
            return "storage";
        case DevEndpoint::Feedback:
            return "feedback";
        case DevEndpoint::Events:
            return "events";
        case DevEndpoint::Update:
            return "update";
        case DevEndpoint::ToolPackage:
            return "tool-package";
        case DevEndpoint::Package:
            return "package";
        // Unknown breaks out to the shared return below, which also covers any value outside the
        // enumerators.
        case DevEndpoint::Unknown:
            break;
    }
    return "unknown";
}

std::optional<DevEndpoint> DevEndpointFromName(const std::string& name) {
    if (name == "command") return DevEndpoint::Command;
    if (name == "storage") return DevEndpoint::Storage;
    if (name == "feedback") return DevEndpoint::Feedback;
    if (name == "events") return DevEndpoint::Events;
    if (name == "update") return DevEndpoint::Update;
    if (name == "tool-package") return DevEndpoint::ToolPackage;
    if (name == "package") return DevEndpoint::Package;
    // "unknown" and any other name give nothing, so Unknown can never be chosen by name.
    return std::nullopt;
}

// m_events is built from m_dataDir, which works only because m_dataDir is declared first in the
// class and so is initialized before it.
DevState::DevState(std::filesystem::path dataDir) : m_dataDir(std::move(dataDir)), m_events(m_dataDir) {
    if (m_dataDir.empty()) return;
    std::error_code ec;
    // Errors go to ec and are not reported.
    std::filesystem::create_directories(m_dataDir / "feedback", ec);
    std::filesystem::create_directories(m_dataDir / "storage", ec);
    std::filesystem::create_directories(m_dataDir / "packages", ec);
    m_packages.SetFolder(m_dataDir / "packages");
}

void DevState::SetCommand(const std::string& ticketId, std::string body) {
    std::lock_guard lock(m_mutex);
    // A later call for the same ticket replaces the stored body.
    m_commands[ticketId] = std::move(body);
}

void DevState::ClearCommand(const std::string& ticketId) {
    std::lock_guard lock(m_mutex);
    m_commands.erase(ticketId);
}

std::optional<std::string> DevState::CommandFor(const std::string& ticketId) const {
    std::lock_guard lock(m_mutex);
    auto it = m_commands.find(ticketId);
    if (it == m_commands.end()) return std::nullopt;
    return it->second;
}

void DevState::SetFault(DevEndpoint endpoint, const DevFault& fault) {
    std::lock_guard lock(m_mutex);
    // One switch per endpoint: setting it again replaces all of its fields.
    m_faults[endpoint] = fault;
}

void DevState::ClearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

DevFault DevState::FaultFor(DevEndpoint endpoint) const {
    std::lock_guard lock(m_mutex);
    auto it = m_faults.find(endpoint);
    // An endpoint without a switch gets a default DevFault, whose status 0 answers as usual.
    return it == m_faults.end() ? DevFault{} : it->second;
}

std::int64_t DevState::Record(DevJournalEntry entry) {
    std::lock_guard lock(m_mutex);
    // Any seq in the incoming entry is overwritten from the counter, so numbers start at 1 and
    // never repeat while the state lives.
    entry.seq = m_nextSeq++;
    // The file line is written under the same lock, so lines in the file appear in seq order.
    AppendJournalFileLocked(entry);
    m_journal.push_back(std::move(entry));
    return m_journal.back().seq;
}

std::vector<DevJournalEntry> DevState::Journal() const {
    std::lock_guard lock(m_mutex);
    return m_journal;
}

int DevState::AddFeedback(const std::string& body) {
    std::lock_guard lock(m_mutex);
    m_feedback.push_back(body);
    // The number is the report's position after the push: the first report is 1 and goes to
    // 0001.json, while report 12345 gives 12345.json, since %04d only pads.
    const int number = static_cast<int>(m_feedback.size());
    if (!m_dataDir.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "%04d.json", number);
        const auto file = m_dataDir / "feedback" / name;
        CreatePrivateFile(file);
        // Truncating replaces a file left behind by an earlier run under the same number.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    }
    return number;
}

std::vector<std::string> DevState::Feedback() const {
    std::lock_guard lock(m_mutex);
    return m_feedback;
}

void DevState::AddUpload(DevUpload upload) {
    std::lock_guard lock(m_mutex);
    m_uploads.push_back(std::move(upload));
}

std::vector<DevUpload> DevState::Uploads() const {
    std::lock_guard lock(m_mutex);
    return m_uploads;
}

Json::Value DevState::ToJson(const DevJournalEntry& entry) {
    Json::Value value(Json::objectValue);
    value["seq"] = Json::Int64(entry.seq);
    value["endpoint"] = DevEndpointName(entry.endpoint);
    value["method"] = entry.method;
    value["path"] = entry.path;
    value["query"] = entry.query;
    Json::Value headers(Json::arrayValue);
    // Headers become an array of [name, value] pairs rather than an object, so their order and any
    // repeated names survive.
    for (const auto& [name, text] : entry.headers) {
        Json::Value pair(Json::arrayValue);
        pair.append(name);
        pair.append(text);
        headers.append(pair);
    }
    value["headers"] = headers;
    value["bodySize"] = Json::Int64(entry.bodySize);
    value["bodySha256"] = entry.bodySha256;
    value["status"] = entry.status;
    value["dropped"] = entry.dropped;
    return value;
}

Json::Value DevState::ToJson(const DevUpload& upload) {
    Json::Value value(Json::objectValue);
    value["path"] = upload.path;
    value["query"] = upload.query;
    value["file"] = upload.file.string();
    value["size"] = Json::Int64(upload.size);
    value["sha256"] = upload.sha256;
    return value;
}

void DevState::AppendJournalFileLocked(const DevJournalEntry& entry) {
    // Without a data folder the journal stays in memory only.
    if (m_dataDir.empty()) return;
    const auto file = m_dataDir / "journal.jsonl";
    CreatePrivateFile(file);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << CompactJson(ToJson(entry)) << '\n';
}
