/*
 * Turns a batch of spool lines into a newline-delimited body and maps the collector's count of
 * accepted body lines back to a count of batch items. Encode must run before Acknowledged on the
 * same object, because Acknowledged reads the per-item line totals that Encode records.
 */
#include "NdjsonEncoder.h"

#include <json/reader.h>

#include <memory>
#include <set>

namespace tavrin2 {

std::string NdjsonEncoder::Encode(const std::vector<BatchItem>& items) {
    std::string body;
    std::size_t bodyLines = 0;
    // Keyed by address, so two events naming the same stored context line share one copy of it in
    // the body.
    std::set<const std::string*> contextsSent;
    m_bodyLinesThrough.clear();
    for (const BatchItem& item : items) {
        if (item.kind == SpoolLineKind::kEvent && item.contextLine != nullptr &&
            contextsSent.insert(item.contextLine).second) {
            body += *item.contextLine;
            body.push_back('\n');
            ++bodyLines;
        }
        // A kOther item adds no body line but still gets an entry below, keeping one total per
        // item.
        if (item.kind != SpoolLineKind::kOther) {
            body += *item.line;
            body.push_back('\n');
            ++bodyLines;
        }
        m_bodyLinesThrough.push_back(bodyLines);
    }
    return body;
}

std::optional<std::size_t> NdjsonEncoder::Acknowledged(const std::string& reply, std::size_t items,
                                                       uint64_t& refused) const {
    refused = 0;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value answer;
    std::string errors;
    if (reply.empty() || !reader->parse(reply.data(), reply.data() + reply.size(), &answer, &errors) ||
        !answer.isObject() || !answer["accepted"].isUInt64()) {
        return std::nullopt;
    }
    const uint64_t accepted = answer["accepted"].asUInt64();
    std::size_t acknowledged = 0;
    // Example: totals 2, 3, 4 and a reply of {"accepted": 3} give two items; an item counts only
    // once every line it brought, its context line included, is inside the accepted count.
    while (acknowledged < items && acknowledged < m_bodyLinesThrough.size() &&
           m_bodyLinesThrough[acknowledged] <= accepted) {
        ++acknowledged;
    }
    return acknowledged;
}

}  // namespace tavrin2
