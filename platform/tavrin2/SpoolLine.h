#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "EventQueue.h"

namespace tavrin2 {

// The kinds of spool line (see Logger.h for their keys).
enum class SpoolLineKind { kContext, kEvent, kDrop, kOther };

// What the spool needs to know of a line without parsing all of it: its kind and its run. Lines
// begin {"app":...,"instance":"...","<kind key>", which only our own writer produces; any other
// line is kOther.
struct SpoolLineHead {
    SpoolLineKind kind = SpoolLineKind::kOther;
    std::string_view instance;
    uint64_t context = 0;  // of a context line or an event
};
SpoolLineHead ReadSpoolLineHead(std::string_view line);

// The count and reason of a drop record.
struct SpoolDrop {
    uint64_t dropped = 0;
    std::string reason;
};
SpoolDrop ReadSpoolDrop(std::string_view line);

// Builds the lines of one logger run. Each Append function adds one line with its '\n'.
class SpoolLineWriter {
public:
    SpoolLineWriter(const std::string& appId, const std::string& instance);

    void AppendContext(std::string& out, uint64_t number, const EventContext& context) const;
    void AppendEvent(std::string& out, const QueuedEvent& event, uint64_t context) const;
    void AppendDrop(std::string& out, uint64_t dropped, std::string_view reason) const;

private:
    // {"app":"...","instance":"...",
    std::string m_head;
};

// A random id for one logger run: 32 hexadecimal digits.
std::string NewInstanceId();

int64_t NowMs();

}  // namespace tavrin2
