#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "SkeinExport.h"

namespace os {
class FramePipeServer;
}

// The listening end of a named pipe: serves the pipe on a thread of its own and calls
// HandleNamedPipeMessage once for every frame received. A frame is a 16-byte header of four 32-bit
// little-endian fields (command type, sender id, reserved, payload length) followed by the payload.
// Only peers of the same user are served; a frame with a payload over 16 MiB, or cut short, is dropped
// without a call.
//
// What `data` points at: the WHOLE frame, header included, so the payload length can be read at
// offset 12 and the payload starts at data + 16. The payload length has been checked against what was
// received, and one NUL byte follows the payload (so the payload can also be read as a C string, up
// to its first NUL). The bytes are valid only during the call.
//
// Thread rules: Start/Stop from the owner's threads, never from HandleNamedPipeMessage.
// HandleNamedPipeMessage runs on the listener's thread, one frame at a time. StopListenOnNamedPipe
// blocks until that thread has ended; no call is made after it returns. A derived class must call
// StopListenOnNamedPipe in its own destructor (the base destructor stops too, but by then the derived
// part is already gone).
class SKEIN_API IAgentReqEvent {
public:
    IAgentReqEvent();
    virtual ~IAgentReqEvent();
    IAgentReqEvent(const IAgentReqEvent&) = delete;
    IAgentReqEvent& operator=(const IAgentReqEvent&) = delete;

    // Binds the pipe (replacing a stale socket file of a server that is gone) and starts the listener
    // thread. False when already listening or when the pipe cannot be served (for instance another
    // live server has it).
    virtual bool StartListenOnNamedPipe(const std::wstring& pipeName);
    virtual void StopListenOnNamedPipe();
    virtual void HandleNamedPipeMessage(uint32_t type, const char* data) = 0;

private:
    std::mutex m_mutex;  // guards m_server between the owner's threads
    std::unique_ptr<os::FramePipeServer> m_server;
};
