/*
 * Listens for framed messages on a named pipe and passes each frame to HandleNamedPipeMessage,
 * with the frame's first four bytes read as its message number. One server is held under m_mutex.
 * A start fails while that server runs. Stopping leaves the stopped server in place, and the next
 * successful start replaces it.
 */
#include "IAgentReqEvent.h"

#include <cstddef>

#include "os/FramePipeServer.h"

namespace {

// Byte order is fixed by the shifts, so hosts of any endianness agree: the bytes 02 01 00 00 give
// 258.
uint32_t Le32(const char* bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

IAgentReqEvent::IAgentReqEvent() = default;

IAgentReqEvent::~IAgentReqEvent() {
    // Safety net only: by now the derived part is gone, so derived classes stop in their own destructor.
    std::lock_guard lock(m_mutex);
    if (m_server) {
        m_server->Stop();
    }
}

bool IAgentReqEvent::StartListenOnNamedPipe(const std::wstring& pipeName) {
    try {
        std::lock_guard lock(m_mutex);
        if (m_server && m_server->IsRunning()) {
            return false;
        }
        // The new server is built on its own and stored only once it has started, so a failed
        // start keeps the earlier, stopped server.
        auto server = std::make_unique<os::FramePipeServer>();
        const bool started = server->Start(
            pipeName, [this](const char* frame, size_t) { HandleNamedPipeMessage(Le32(frame), frame); });
        if (!started) {
            return false;
        }
        m_server = std::move(server);
        return true;
    } catch (...) {
        return false;
    }
}

void IAgentReqEvent::StopListenOnNamedPipe() {
    std::lock_guard lock(m_mutex);
    if (m_server) {
        m_server->Stop();
    }
}
