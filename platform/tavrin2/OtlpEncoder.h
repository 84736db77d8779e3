#pragma once

#include <string>
#include <utility>
#include <vector>

#include "IBatchEncoder.h"

namespace tavrin2 {

// OTLP/HTTP JSON for a collector's "/v1/logs": one `resourceLogs` entry per run of events that share
// a run and an attribute set. The resource carries "service.name" (the app), "service.instance.id"
// (the run), the host facts given at construction ("host.arch", "os.type", "os.version"),
// "user.id" once there is one, and the attributes: those with a semantic convention under its name
// ("cpu" as "host.cpu.model.name", "DeviceModel1" as "device.model.name", "tzVer" as
// "service.version", "userName" as "user.name", "env" as "deployment.environment.name",
// "NetworkType1" as "network.connection.type" with "wifi", "wired" or "unknown"), every other one
// as "kestrel.<key>"; no key twice, the earlier one kept. Each event is a log record:
// "timeUnixNano" and "observedTimeUnixNano" (the event's time), "severityNumber", "severityText",
// "eventName" and the body (the event name), its fields as string attributes "kestrel.<field>" and
// its number as "tavrin2.seq". A drop record is a warning "events dropped" with "tavrin2.dropped"
// and "tavrin2.drop.reason". 64-bit numbers are decimal strings, as the protobuf JSON mapping has
// them. A 2xx reply that is an ExportLogsServiceResponse (a JSON object) acknowledges the whole
// batch; its `partialSuccess.rejectedLogRecords` is counted.
class OtlpEncoder : public IBatchEncoder {
public:
    // Resource attributes every batch carries, in order.
    explicit OtlpEncoder(std::vector<std::pair<std::string, std::string>> hostAttributes);

    const char* ContentType() const override { return "application/json"; }
    bool NeedsValues() const override { return true; }
    std::string Encode(const std::vector<BatchItem>& items) override;
    std::optional<std::size_t> Acknowledged(const std::string& reply, std::size_t items,
                                            uint64_t& refused) const override;

private:
    void AppendResource(std::string& out, const BatchItem& first) const;

    const std::vector<std::pair<std::string, std::string>> m_hostAttributes;
};

}  // namespace tavrin2
