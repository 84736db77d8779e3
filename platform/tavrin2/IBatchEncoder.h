#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SpoolLine.h"

namespace tavrin2 {

// One spool line of a batch, with the context line an event names (null when it is not known, or
// for other kinds). The parsed values are there only for an encoder that `NeedsValues()`.
struct BatchItem {
    SpoolLineKind kind = SpoolLineKind::kOther;
    const std::string* line = nullptr;
    std::string_view instance;
    uint64_t contextNumber = 0;
    const Json::Value* value = nullptr;
    const std::string* contextLine = nullptr;
    const Json::Value* context = nullptr;
};

// The wire form of a batch: how the spool lines are put into a POST body, and how the collector's
// acknowledgement is read. `Acknowledged` reads the reply to the body last encoded. Used by the
// poster's thread only.
class IBatchEncoder {
public:
    virtual ~IBatchEncoder() = default;

    virtual const char* ContentType() const = 0;
    // Whether `Encode` reads the items' parsed values, or their lines alone.
    virtual bool NeedsValues() const = 0;
    virtual std::string Encode(const std::vector<BatchItem>& items) = 0;
    // How many items, from the first, a 2xx reply acknowledges; `refused` receives the number of
    // events the collector took but refused to keep. Nothing when the reply is not an
    // acknowledgement of this protocol at all (a captive portal's page, a proxy's answer).
    virtual std::optional<std::size_t> Acknowledged(const std::string& reply, std::size_t items,
                                                    uint64_t& refused) const = 0;
};

}  // namespace tavrin2
