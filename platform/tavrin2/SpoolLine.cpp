/*
 * Reads and writes the one-line JSON records of the spool. SpoolLineWriter builds the shared
 * {"app":...,"instance":..., prefix once and appends context, event and drop lines after it, each
 * ending in '\n'. ReadSpoolLineHead recognises these lines by that prefix and by the key that
 * follows the instance, without a full JSON parse, and takes out the instance and the context
 * number. ReadSpoolDrop then reads the count and reason of a drop line. NewInstanceId and NowMs
 * supply the run's id and the drop lines' timestamps.
 */
#include "SpoolLine.h"

#include <chrono>
#include <random>

#include "JsonText.h"

namespace tavrin2 {
namespace {

// The end of the JSON string that starts at `at` (an opening quote), just past its closing quote;
// npos when it does not end.
std::size_t SkipString(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '"') return std::string_view::npos;
    for (std::size_t k = at + 1; k < text.size(); ++k) {
        if (text[k] == '\\') {
            // The extra step passes over the escaped character, so \" does not end the string. A
            // backslash as the last character runs the index off the end, which gives npos.
            ++k;
        } else if (text[k] == '"') {
            return k + 1;
        }
    }
    return std::string_view::npos;
}

void AppendPairs(std::string& out, const auto& pairs) {
    bool first = true;
    for (const auto& [key, value] : pairs) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        AppendJsonString(out, value);
    }
}

}  // namespace

SpoolLineHead ReadSpoolLineHead(std::string_view line) {
    SpoolLineHead head;
    constexpr std::string_view kApp = "{\"app\":";
    constexpr std::string_view kInstance = ",\"instance\":\"";
    if (!line.starts_with(kApp)) return head;
    // The app value is skipped as a whole JSON string because it may hold escapes. The instance
    // value is instead taken up to the next quote, with no escape handling.
    std::size_t at = SkipString(line, kApp.size());
    if (at == std::string_view::npos || line.substr(at, kInstance.size()) != kInstance) return head;
    at += kInstance.size();
    const std::size_t close = line.find('"', at);
    if (close == std::string_view::npos) return head;
    const std::string_view rest = line.substr(close + 1);
    // The first key after the instance tells the kind, matching the writer's key order: seq comes
    // first in an event line, context in a context line and time in a drop line.
    if (rest.starts_with(",\"seq\":")) {
        head.kind = SpoolLineKind::kEvent;
    } else if (rest.starts_with(",\"context\":")) {
        head.kind = SpoolLineKind::kContext;
    } else if (rest.starts_with(",\"time\":")) {
        head.kind = SpoolLineKind::kDrop;
    } else {
        return head;
    }
    head.instance = line.substr(at, close - at);
    // Strings hold no bare quote, so the first key "context" is the line's own.
    constexpr std::string_view kContext = ",\"context\":";
    if (head.kind != SpoolLineKind::kDrop) {
        // Both event and context lines carry a context key. A line without one is not a complete
        // line of ours and becomes kOther.
        const std::size_t number = line.find(kContext, close);
        if (number == std::string_view::npos) {
            head.kind = SpoolLineKind::kOther;
            return head;
        }
        // Digits are accumulated until the first non-digit. For example, "context":42, gives 4 and
        // then 42. A key with no digits after it leaves 0.
        for (std::size_t k = number + kContext.size(); k < line.size() && line[k] >= '0' && line[k] <= '9';
             ++k)
            head.context = head.context * 10 + static_cast<uint64_t>(line[k] - '0');
    }
    return head;
}

SpoolDrop ReadSpoolDrop(std::string_view line) {
    SpoolDrop drop;
    constexpr std::string_view kDropped = ",\"dropped\":";
    constexpr std::string_view kReason = ",\"reason\":";
    // A missing key leaves dropped at 0, and a missing or unterminated reason leaves it empty.
    if (const auto at = line.find(kDropped); at != std::string_view::npos) {
        for (std::size_t k = at + kDropped.size(); k < line.size() && line[k] >= '0' && line[k] <= '9'; ++k)
            drop.dropped = drop.dropped * 10 + static_cast<uint64_t>(line[k] - '0');
    }
    if (const auto at = line.find(kReason); at != std::string_view::npos) {
        const std::size_t start = at + kReason.size();
        // The substring strips both quotes. For example, with "queue full" starting at 10, end is
        // 22, so 10 characters are taken from 11.
        const std::size_t end = SkipString(line, start);
        // The reasons are our own words: no escapes to undo.
        if (end != std::string_view::npos) drop.reason = std::string(line.substr(start + 1, end - start - 2));
    }
    return drop;
}

SpoolLineWriter::SpoolLineWriter(const std::string& appId, const std::string& instance) {
    // The head ends in a comma, so each Append method writes its first key straight after it.
    m_head = "{\"app\":";
    AppendJsonString(m_head, appId);
    m_head += ",\"instance\":";
    AppendJsonString(m_head, instance);
    m_head.push_back(',');
}

// The number links the attribute set to the events that name it in their own context field.
void SpoolLineWriter::AppendContext(std::string& out, uint64_t number, const EventContext& context) const {
    out += m_head;
    out += "\"context\":";
    out += std::to_string(number);
    out += ",\"userId\":";
    AppendJsonString(out, context.userId);
    out += ",\"attributes\":{";
    AppendPairs(out, context.attributes);
    out += "}}\n";
}

void SpoolLineWriter::AppendEvent(std::string& out, const QueuedEvent& event, uint64_t context) const {
    out += m_head;
    out += "\"seq\":";
    out += std::to_string(event.seq);
    out += ",\"time\":";
    out += std::to_string(event.timeMs);
    out += ",\"level\":";
    // The level goes out as its integer value, not a name.
    out += std::to_string(static_cast<int>(event.level));
    out += ",\"event\":";
    AppendJsonString(out, event.Event());
    out += ",\"context\":";
    out += std::to_string(context);
    out += ",\"fields\":{";
    AppendPairs(out, event.fields);
    out += "}}\n";
}

void SpoolLineWriter::AppendDrop(std::string& out, uint64_t dropped, std::string_view reason) const {
    out += m_head;
    out += "\"time\":";
    // A drop line carries the time it was built, not the time of any event.
    out += std::to_string(NowMs());
    out += ",\"dropped\":";
    out += std::to_string(dropped);
    out += ",\"reason\":";
    AppendJsonString(out, reason);
    out += "}\n";
}

std::string NewInstanceId() {
    std::random_device device;
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (int word = 0; word < 4; ++word) {
        // Each of the four 32-bit draws gives 8 hex digits, lowest nibble first, for 32 in all.
        uint32_t bits = device();
        for (int k = 0; k < 8; ++k, bits >>= 4) id.push_back(kHex[bits & 15]);
    }
    return id;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace tavrin2
