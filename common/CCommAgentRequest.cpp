/*
 * Sends one command to an agent over a named pipe: the command is framed as four 32-bit
 * little-endian header fields (command type, sender id, zero, payload length) followed by the
 * payload. The pipe name is resolved once at construction. Each Send builds its frame, opens a new
 * connection, writes the whole frame, flushes and closes.
 */
#include "CCommAgentRequest.h"

#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "SkeinConfiguration.h"

namespace {

void PutLe32(char* out, uint32_t value) {
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>((value >> 8) & 0xFF);
    out[2] = static_cast<char>((value >> 16) & 0xFF);
    out[3] = static_cast<char>((value >> 24) & 0xFF);
}

// Any exception from name resolution falls back to the base name, so construction cannot throw
// here.
std::wstring FullName(const std::wstring& baseName) {
    try {
        return SkeinConfiguration::GetPipeName(baseName);
    } catch (...) {
        return baseName;
    }
}

}  // namespace

CCommAgentRequest::CCommAgentRequest(uint32_t senderId, const std::wstring& baseName)
    : m_senderId(senderId), m_pipeName(FullName(baseName)) {}

// This name is taken as given, without resolution.
CCommAgentRequest::CCommAgentRequest(uint32_t senderId, FullPipeName pipeName)
    : m_senderId(senderId), m_pipeName(std::move(pipeName.name)) {}

std::string CCommAgentRequest::BuildFrame(NamedPipeCommandType type, const std::string& payload) const {
    // For a 5-byte payload the frame is kHeaderSize + 5 bytes and the length field holds 5; the
    // third field is always 0.
    std::string frame(kHeaderSize + payload.size(), '\0');
    PutLe32(&frame[0], static_cast<uint32_t>(type));
    PutLe32(&frame[4], m_senderId);
    PutLe32(&frame[8], 0);
    PutLe32(&frame[12], static_cast<uint32_t>(payload.size()));
    payload.copy(&frame[kHeaderSize], payload.size());
    return frame;
}

int CCommAgentRequest::Send(NamedPipeCommandType type, std::string payload) {
    // The length field is 32 bits: a longer payload cannot be framed.
    if (payload.size() > UINT32_MAX - kHeaderSize) {
        return SendNoMemory;
    }
    std::string frame;
    try {
        frame = BuildFrame(type, payload);
    } catch (const std::bad_alloc&) {
        return SendNoMemory;
    }
    return SendRequest(frame.data(), frame.size()) == RequestOk ? SendOk : SendPipeFailed;
}

int CCommAgentRequest::SendRequest(const char* buffer, size_t length) {
    // Retry 0: a single open attempt, with no pause.
    NamedPipeHandle pipe = GetNamedPipeHandle(0);
    if (!pipe.IsValid()) {
        return RequestOpenFailed;
    }
    // Write may take part of the buffer, so the loop advances by what was written; a result of
    // zero or less closes the pipe and fails.
    while (length > 0) {
        const long written = pipe.Write(buffer, length);
        if (written <= 0) {
            pipe.Close();
            return RequestWriteFailed;
        }
        buffer += written;
        length -= static_cast<size_t>(written);
    }
    pipe.Flush();
    pipe.Close();
    return RequestOk;
}

NamedPipeHandle CCommAgentRequest::GetNamedPipeHandle(int retry) {
    // With retry set, there are kOpenRetries attempts with a pause after each failure, the last
    // one included; otherwise a default-constructed handle is returned.
    const int attempts = retry != 0 ? kOpenRetries : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        NamedPipeHandle pipe = OpenNamedPipeHandle(m_pipeName, kOpenTimeoutMs);
        if (pipe.IsValid()) {
            return pipe;
        }
        if (retry != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
        }
    }
    return {};
}
