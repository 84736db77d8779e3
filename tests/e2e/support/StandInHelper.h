#pragma once

#include <atomic>
#include <string>

#include "CCommAgentRequest.h"
#include "IAgentReqEvent.h"

// The helper's side of the pipes, played by the test, for records the real helper never sends (it
// refuses a configuration without a log folder): listens on the helper's pipe and answers the
// tool's ToolStarted with the given startup record. Listens from construction until destruction.
class StandInHelper : public IAgentReqEvent {
public:
    explicit StandInHelper(std::string record);
    ~StandInHelper() override;

    bool IsListening() const { return m_listening; }
    bool ToolStartedSeen() const { return m_toolStarted; }
    bool RecordSent() const { return m_recordSent; }

    void HandleNamedPipeMessage(uint32_t type, const char* data) override;

private:
    class Sender : public CCommAgentRequest {
    public:
        Sender();
    };

    const std::string m_record;
    Sender m_sender;
    std::atomic<bool> m_listening{false};
    std::atomic<bool> m_toolStarted{false};
    std::atomic<bool> m_recordSent{false};
};
