#pragma once

#include <string>
#include <utility>
#include <vector>

#include "IBatchEncoder.h"

namespace tavrin2 {

// OTLP/HTTP JSON for a collector's "/v1/logs": one `resourceLogs` entry per run of events that share
// a run and an attribute set. The resource carries "service.name" (the app), "service.instance.id"
// (the run), the host facts given at construction ("host.arch", "os.type", "os.version"),
// "user.id" and the attributes, "cpu" as "host.cpu.model.name" and "DeviceModel1" as
// "device.model.name". Each event is a log record: "timeUnixNano", "severityNumber",
// "severityText", the event name as body and "event.name", its fields as string attributes and its
// number as "tavrin2.seq". A drop record is a warning "events dropped" with "tavrin2.dropped" and
// "tavrin2.drop.reason". 64-bit numbers are decimal strings, as the protobuf JSON mapping has them.
// A 2xx reply acknowledges the whole batch; its `partialSuccess.rejectedLogRecords` is counted.
class OtlpEncoder : public IBatchEncoder {
public:
    // Resource attributes every batch carries, in order.
    explicit OtlpEncoder(std::vector<std::pair<std::string, std::string>> hostAttributes);

    const char* ContentType() const override { return "application/json"; }
    bool NeedsValues() const override { return true; }
    std::string Encode(const std::vector<BatchItem>& items) override;
    std::size_t Acknowledged(const std::string& reply, std::size_t items, uint64_t& refused) const override;

private:
    void AppendResource(std::string& out, const BatchItem& first) const;

    const std::vector<std::pair<std::string, std::string>> m_hostAttributes;
};

}  // namespace tavrin2
