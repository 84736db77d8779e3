/*
 * Runs one server thread that accepts connections one after another and reads each until it ends,
 * handing every whole frame to the handler. Start binds the socket and launches the thread under
 * m_mutex. Stop requests a stop and calls Interrupt, which ends both a blocking Accept and a
 * pending read through the interrupt descriptor, then joins and releases the server and handler.
 */
#include "os/FramePipeServer.h"

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "os/DebugSink.h"
#include "os/LocalSocket.h"

namespace os {
namespace {

// Little-endian: the bytes 00 01 00 00 give 256.
uint32_t ReadLe32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

FramePipeServer::~FramePipeServer() { Stop(); }

bool FramePipeServer::Start(std::wstring_view pipeName, Handler handler) {
    const std::string path = LocalSocket::PathForName(pipeName);
    if (path.empty()) {
        return false;
    }
    return StartPath(path, std::move(handler));
}

bool FramePipeServer::StartPath(const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable() || !handler) {
        return false;
    }
    m_server = LocalSocketServer::ListenPath(path);
    if (!m_server.IsValid()) {
        return false;
    }
    m_handler = std::move(handler);
    // The thread uses `this`, so the object must outlive it; the destructor's Stop joins it.
    m_thread = std::jthread([this](std::stop_token stopToken) { Serve(stopToken); });
    return true;
}

void FramePipeServer::Stop() {
    // Held throughout so a concurrent Start cannot replace the server under the running thread; the
    // thread itself never takes this mutex.
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
        // Called from the handler: the thread cannot wait for itself; it ends after this frame.
        m_thread.request_stop();
        m_server.Interrupt();
        // The server and handler stay in place because the handler is still running, and IsRunning
        // stays true until a later Stop joins the thread.
        return;
    }
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_server.Interrupt();
        m_thread.join();
    }
    // This reset comes only after the join, so the thread never sees its server go; moving in an
    // empty server lets the old one remove its socket file.
    m_thread = std::jthread();
    m_server = LocalSocketServer();
    m_handler = nullptr;
}

bool FramePipeServer::IsRunning() const {
    std::lock_guard lock(m_mutex);
    return m_thread.joinable();
}

void FramePipeServer::Serve(std::stop_token stopToken) {
    while (!stopToken.stop_requested()) {
        // Interrupt leaves the server interrupted for good, so once a stop is requested this
        // returns at once and the loop ends without the pause.
        LocalSocket connection = m_server.Accept(-1);
        if (!connection.IsValid()) {
            if (!stopToken.stop_requested()) {
                // A failing accept (out of descriptors, say) must not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        ServeConnection(connection);
    }
}

void FramePipeServer::ServeConnection(LocalSocket& connection) {
    const int cancelFd = m_server.InterruptFd();
    while (true) {
        unsigned char header[kHeaderSize];
        // The interrupt descriptor ends a read that is waiting when Stop is called. Any status but
        // Ok ends the connection, which closes when Serve's loop releases it.
        if (connection.ReadExact(header, sizeof(header), kIdleTimeoutMs, cancelFd) != IoStatus::Ok) {
            return;
        }
        const uint32_t payloadLength = ReadLe32(header + kLengthOffset);
        if (payloadLength > kMaxPayload) {
            DebugOutput("[os] dropped a pipe frame announcing " + std::to_string(payloadLength) + " bytes");
            return;
        }
        std::vector<char> frame;
        try {
            // One byte past the frame holds the NUL; a 100-byte payload gives a 117-byte buffer,
            // and the handler gets 116.
            frame.resize(kHeaderSize + payloadLength + 1);
        } catch (const std::bad_alloc&) {
            return;
        }
        std::copy(header, header + kHeaderSize, frame.begin());
        if (payloadLength > 0 && connection.ReadExact(frame.data() + kHeaderSize, payloadLength,
                                                      kIdleTimeoutMs, cancelFd) != IoStatus::Ok) {
            DebugOutput("[os] dropped a truncated pipe frame");
            return;
        }
        frame.back() = '\0';
        try {
            // A handler exception is logged and the connection keeps being read; an exception
            // escaping the thread function would terminate the process.
            m_handler(frame.data(), kHeaderSize + payloadLength);
        } catch (const std::exception& e) {
            DebugOutput(std::string("[os] pipe message handler failed: ") + e.what());
        } catch (...) {
            DebugOutput("[os] pipe message handler failed");
        }
    }
}

}  // namespace os
