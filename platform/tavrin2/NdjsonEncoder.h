#pragma once

#include <vector>

#include "IBatchEncoder.h"

namespace tavrin2 {

// The spool's own lines, newline-delimited (application/x-ndjson), each event preceded by the
// context line it names unless the body already holds it, so a batch reads on its own. A reply
// {"accepted": K} acknowledges the first K lines of the body; a reply of any other form, nothing.
class NdjsonEncoder : public IBatchEncoder {
public:
    const char* ContentType() const override { return "application/x-ndjson"; }
    bool NeedsValues() const override { return false; }
    std::string Encode(const std::vector<BatchItem>& items) override;
    std::optional<std::size_t> Acknowledged(const std::string& reply, std::size_t items,
                                            uint64_t& refused) const override;

private:
    // For each item, the number of body lines up to and including its own.
    std::vector<std::size_t> m_bodyLinesThrough;
};

}  // namespace tavrin2
