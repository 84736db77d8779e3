#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "NamedPipe.h"
#include "NamedPipeCommandType.h"

// Sends one framed message per connection to the other program's named pipe. A frame is a 16-byte
// little-endian header (command type, sender id, reserved 0, payload length) followed by the payload
// bytes. There are no replies. The sender id and the pipe name are fixed at construction, so Send may be
// called from any thread at once: every call is its own connection.
class CCommAgentRequest {
public:
    static constexpr size_t kHeaderSize = 16;
    // How long one open waits for the server, and how a retrying open repeats.
    static constexpr uint32_t kOpenTimeoutMs = 1000;
    static constexpr int kOpenRetries = 51;
    static constexpr int kRetryPauseMs = 100;

    enum SendResult : int {
        SendOk = 0,
        SendNoMemory = 3,    // the frame could not be built
        SendPipeFailed = 6,  // the pipe could not be opened, or a write failed
    };
    enum RequestResult : int {
        RequestOk = 0,
        RequestOpenFailed = 2,
        RequestWriteFailed = 5,
    };

    virtual ~CCommAgentRequest() = default;
    CCommAgentRequest(const CCommAgentRequest&) = delete;
    CCommAgentRequest& operator=(const CCommAgentRequest&) = delete;

    // Builds the frame and writes it. Blocks: up to kOpenTimeoutMs when nobody listens. 0, 3 or 6.
    virtual int Send(NamedPipeCommandType type, std::string payload);

    // The whole frame for `type` and `payload` as this sender writes it.
    std::string BuildFrame(NamedPipeCommandType type, const std::string& payload) const;
    uint32_t GetSenderId() const { return m_senderId; }
    const std::wstring& GetPipeName() const { return m_pipeName; }

protected:
    // The full name is SkeinConfiguration::GetPipeName(baseName), e.g. for L"\\\\.\\Pipe\\Skein".
    CCommAgentRequest(uint32_t senderId, const std::wstring& baseName);
    struct FullPipeName {
        std::wstring name;
    };
    // Uses `pipeName` as it is.
    CCommAgentRequest(uint32_t senderId, FullPipeName pipeName);

    // Opens the pipe, writes every byte, closes. 0, 2 or 5.
    int SendRequest(const char* buffer, size_t length);
    // One open with the kOpenTimeoutMs wait; with a non-zero `retry`, up to kOpenRetries opens with a
    // kRetryPauseMs pause after each failure. Invalid handle when it cannot be opened.
    virtual NamedPipeHandle GetNamedPipeHandle(int retry);

private:
    const uint32_t m_senderId;
    const std::wstring m_pipeName;
};
