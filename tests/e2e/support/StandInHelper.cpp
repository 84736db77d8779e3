/*
 * Listens on the helper's pipe for the object's lifetime and, on a ToolStarted message, sends the
 * stored startup record back over a second pipe.
 */
#include "StandInHelper.h"

#include "SkeinConfiguration.h"

StandInHelper::Sender::Sender() : CCommAgentRequest(1, L"\\\\.\\Pipe\\Skein") {}

StandInHelper::StandInHelper(std::string record) : m_record(std::move(record)) {
    m_listening = StartListenOnNamedPipe(SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\SkeinHelper"));
}

StandInHelper::~StandInHelper() { StopListenOnNamedPipe(); }

void StandInHelper::HandleNamedPipeMessage(uint32_t type, const char* /*data*/) {
    // Every other message type is ignored.
    if (type != ToolStarted) return;
    m_toolStarted = true;
    m_recordSent = m_sender.Send(StartupInfo, m_record) == CCommAgentRequest::SendOk;
}
