#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/LocalSocketServer.h"

namespace os {

// Serves one local pipe on a thread of its own and hands every whole frame it receives to a handler.
// A frame is a 16-byte header whose last 32-bit little-endian field (offset 12) is the payload length,
// followed by that many payload bytes. A connection may carry several frames one after another.
//
// Connections are served side by side (up to kMaxConnections; beyond that the oldest is dropped), so a
// slow or silent peer never holds the pipe for the others. Each frame must arrive whole within the
// frame time-out, counted from the connection or from its previous frame; a peer that is slower, that
// stops half-way or closes early loses its connection and the partial frame is dropped. A header that
// announces more than kMaxPayload bytes drops the connection before anything is allocated; payload
// memory grows only with the bytes that really arrive. Peers of another user are refused by the socket
// server.
//
// Thread rules: Start and Stop from the owner's threads (not from the handler). The handler runs on the
// server's thread, one frame at a time; Stop blocks until that thread has ended, and no handler call
// starts or runs after Stop returns. The destructor stops.
class FramePipeServer {
public:
    static constexpr size_t kHeaderSize = 16;
    static constexpr size_t kLengthOffset = 12;
    static constexpr uint32_t kMaxPayload = 16u * 1024u * 1024u;
    static constexpr std::chrono::milliseconds kFrameTimeout{5000};
    static constexpr size_t kMaxConnections = 16;

    // `frame` points at the header followed by the payload, `size` bytes in all; one NUL byte follows
    // at frame[size] (not counted). Valid only during the call.
    using Handler = std::function<void(const char* frame, size_t size)>;

    explicit FramePipeServer(std::chrono::milliseconds frameTimeout = kFrameTimeout)
        : m_frameTimeout(frameTimeout) {}
    ~FramePipeServer();
    FramePipeServer(const FramePipeServer&) = delete;
    FramePipeServer& operator=(const FramePipeServer&) = delete;

    // Binds the pipe and starts the thread. False when already started or the pipe cannot be served.
    bool Start(std::wstring_view pipeName, Handler handler);
    bool StartPath(const std::string& path, Handler handler);
    void Stop();
    bool IsRunning() const;

private:
    struct Peer;

    void Serve(std::stop_token stopToken);
    // Reads what `peer` has sent and hands over each frame it completes. False when the connection is
    // to be dropped (closed, failed, or a frame too long).
    bool ReadFrom(Peer& peer);
    void AcceptPending(std::vector<Peer>& peers);

    const std::chrono::milliseconds m_frameTimeout;

    mutable std::mutex m_mutex;  // guards m_thread and the start/stop sequence
    LocalSocketServer m_server;
    Handler m_handler;
    std::jthread m_thread;
};

}  // namespace os
