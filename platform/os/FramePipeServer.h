#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "os/LocalSocketServer.h"

namespace os {

// Serves one local pipe on a thread of its own and hands every whole frame it receives to a handler.
// A frame is a 16-byte header whose last 32-bit little-endian field (offset 12) is the payload length,
// followed by that many payload bytes. A connection may carry several frames one after another; a
// header that announces more than kMaxPayload bytes drops the connection before anything is allocated,
// and a frame cut short by the peer (or silent for kIdleTimeoutMs) is dropped. Peers of another user are
// refused by the socket server.
//
// Thread rules: Start and Stop from the owner's threads (not from the handler). The handler runs on the
// server's thread, one frame at a time; Stop blocks until that thread has ended, and no handler call
// starts or runs after Stop returns. The destructor stops.
class FramePipeServer {
public:
    static constexpr size_t kHeaderSize = 16;
    static constexpr size_t kLengthOffset = 12;
    static constexpr uint32_t kMaxPayload = 16u * 1024u * 1024u;
    static constexpr int kIdleTimeoutMs = 5000;

    // `frame` points at the header followed by the payload, `size` bytes in all; one NUL byte follows
    // at frame[size] (not counted). Valid only during the call.
    using Handler = std::function<void(const char* frame, size_t size)>;

    FramePipeServer() = default;
    ~FramePipeServer();
    FramePipeServer(const FramePipeServer&) = delete;
    FramePipeServer& operator=(const FramePipeServer&) = delete;

    // Binds the pipe and starts the thread. False when already started or the pipe cannot be served.
    bool Start(std::wstring_view pipeName, Handler handler);
    bool StartPath(const std::string& path, Handler handler);
    void Stop();
    bool IsRunning() const;

private:
    void Serve(std::stop_token stopToken);
    void ServeConnection(LocalSocket& connection);

    mutable std::mutex m_mutex;  // guards m_thread and the start/stop sequence
    LocalSocketServer m_server;
    Handler m_handler;
    std::jthread m_thread;
};

}  // namespace os
