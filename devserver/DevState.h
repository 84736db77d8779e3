#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DevEventIntake.h"
#include "DevPackages.h"
#include "DevUpdateDescriptions.h"

// The endpoints of the reference server that a fault switch can be set on.
enum class DevEndpoint { Command, Storage, Feedback, Update, ToolPackage, Package, Events, Unknown };

// Returns "command", "storage", "feedback", "update", "tool-package", "package", "events" or "unknown".
std::string DevEndpointName(DevEndpoint endpoint);
// The endpoint named by `name`, or nothing for a name that is not one of the switchable ones.
std::optional<DevEndpoint> DevEndpointFromName(const std::string& name);

// A fault switch of one endpoint. A zero status means "answer as usual".
struct DevFault {
    int status = 0;
    // Milliseconds to wait before answering (after the request body has been read).
    int delayMs = 0;
    // When set, the connection is dropped after this many bytes of the request body, without an answer.
    std::optional<std::int64_t> dropAfterBytes;
    // The connection is reset before anything is read, as a collector that is down would.
    bool refuse = false;
    // When above 0: 200 with a gzip body that expands to this many bytes (a "gzip bomb").
    std::int64_t gzipBombBytes = 0;
    // 200 with a body sent one byte a second, for as long as the client stays.
    bool trickle = false;
};

// One journal record: what arrived and how it was answered. The Cookie header is kept only as its
// SHA-256 digest, so the journal never holds a session secret in the clear.
struct DevJournalEntry {
    std::int64_t seq = 0;
    DevEndpoint endpoint = DevEndpoint::Unknown;
    std::string method;
    std::string path;   // without the query
    std::string query;  // without the '?'
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t bodySize = 0;
    std::string bodySha256;
    int status = 0;  // 0 when the connection was dropped
    bool dropped = false;
};

// An upload the storage endpoint accepted.
struct DevUpload {
    std::string path;  // the request path below the storage prefix, query removed
    std::string query;
    std::filesystem::path file;
    std::int64_t size = 0;
    std::string sha256;
};

// Everything the reference server remembers: commands handed out per ticket, fault switches, the
// journal, feedback reports and uploads. Every member function may be called from any thread; one
// mutex guards the whole state. When a data folder is given, the journal is appended to
// "journal.jsonl" there (one JSON object per line, mode 0600) and each feedback report is written to
// "feedback/NNNN.json", so scripts can read them without asking the server.
class DevState {
public:
    explicit DevState(std::filesystem::path dataDir);
    DevState(const DevState&) = delete;
    DevState& operator=(const DevState&) = delete;

    const std::filesystem::path& DataDir() const { return m_dataDir; }

    void SetCommand(const std::string& ticketId, std::string body);
    void ClearCommand(const std::string& ticketId);
    std::optional<std::string> CommandFor(const std::string& ticketId) const;

    void SetFault(DevEndpoint endpoint, const DevFault& fault);
    void ClearFaults();
    DevFault FaultFor(DevEndpoint endpoint) const;

    // Stores the entry with the next sequence number and returns that number.
    std::int64_t Record(DevJournalEntry entry);
    std::vector<DevJournalEntry> Journal() const;

    // Keeps a feedback report (the raw body text); returns its 1-based number.
    int AddFeedback(const std::string& body);
    std::vector<std::string> Feedback() const;

    void AddUpload(DevUpload upload);
    std::vector<DevUpload> Uploads() const;

    // The update descriptions per source and their own fault switches (they lock themselves).
    DevUpdateDescriptions& UpdateDescriptions() { return m_updateDescriptions; }
    // The packages served in ranges and their fault switches (they lock themselves).
    DevPackages& Packages() { return m_packages; }
    // What the event intake received (it locks itself).
    DevEventIntake& Events() { return m_events; }

    static Json::Value ToJson(const DevJournalEntry& entry);
    static Json::Value ToJson(const DevUpload& upload);

private:
    void AppendJournalFileLocked(const DevJournalEntry& entry);

    const std::filesystem::path m_dataDir;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_commands;
    std::map<DevEndpoint, DevFault> m_faults;
    std::vector<DevJournalEntry> m_journal;
    std::vector<std::string> m_feedback;
    std::vector<DevUpload> m_uploads;
    std::int64_t m_nextSeq = 1;
    DevUpdateDescriptions m_updateDescriptions;
    DevPackages m_packages;
    DevEventIntake m_events;
};
