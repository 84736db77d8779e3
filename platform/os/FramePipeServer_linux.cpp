#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "os/DebugSink.h"
#include "os/FramePipeServer.h"
#include "os/LocalSocket.h"

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

// Payload bytes are read in pieces of at most this size, so memory follows what arrives.
constexpr size_t kReadPiece = 64 * 1024;

uint32_t ReadLe32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

// One connected peer and the frame it is sending.
struct FramePipeServer::Peer {
    LocalSocket socket;
    std::vector<char> frame;         // the bytes of the current frame so far
    size_t frameSize = kHeaderSize;  // the header alone until the header is in
    bool headerRead = false;
    Clock::time_point deadline;  // the current frame must be whole by then
};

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
        return;
    }
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_server.Interrupt();
        m_thread.join();
    }
    m_thread = std::jthread();
    m_server = LocalSocketServer();
    m_handler = nullptr;
}

bool FramePipeServer::IsRunning() const {
    std::lock_guard lock(m_mutex);
    return m_thread.joinable();
}

void FramePipeServer::Serve(std::stop_token stopToken) {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    while (!stopToken.stop_requested()) {
        fds.clear();
        fds.push_back({m_server.NativeHandle(), POLLIN, 0});
        fds.push_back({m_server.InterruptFd(), POLLIN, 0});
        auto wakeAt = Clock::time_point::max();
        for (const Peer& peer : peers) {
            fds.push_back({peer.socket.NativeHandle(), POLLIN, 0});
            wakeAt = std::min(wakeAt, peer.deadline);
        }
        int timeoutMs = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
            timeoutMs = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            DebugOutput("[os] pipe server: poll failed");
            // A failing poll (out of memory, say) must not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (stopToken.stop_requested() || (ready > 0 && (fds[1].revents & POLLIN) != 0)) {
            break;
        }

        // Peers first: fds[2 + i] belongs to peers[i] as they were when polled.
        std::vector<Peer> kept;
        kept.reserve(peers.size());
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            if (ready > 0 && fds[2 + i].revents != 0 && !ReadFrom(peer)) {
                continue;
            }
            // Bytes that trickle in do not extend the time: only a whole frame does.
            if (peer.deadline <= Clock::now()) {
                DebugOutput("[os] dropped a pipe connection that sent no whole frame in time");
                continue;
            }
            kept.push_back(std::move(peer));
        }
        peers = std::move(kept);

        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            AcceptPending(peers);
        }
    }
}

void FramePipeServer::AcceptPending(std::vector<Peer>& peers) {
    while (true) {
        LocalSocket connection = m_server.Accept(0);
        if (!connection.IsValid()) {
            return;
        }
        if (peers.size() >= kMaxConnections) {
            // Room for the newcomer: the peer that has waited longest for its frame goes.
            const auto oldest =
                std::min_element(peers.begin(), peers.end(),
                                 [](const Peer& a, const Peer& b) { return a.deadline < b.deadline; });
            DebugOutput("[os] dropped the oldest pipe connection: too many at once");
            peers.erase(oldest);
        }
        Peer peer;
        peer.socket = std::move(connection);
        peer.deadline = Clock::now() + m_frameTimeout;
        peers.push_back(std::move(peer));
    }
}

bool FramePipeServer::ReadFrom(Peer& peer) {
    while (true) {
        const size_t missing = peer.frameSize - peer.frame.size();
        const size_t piece = std::min(missing, kReadPiece);
        const size_t had = peer.frame.size();
        peer.frame.resize(had + piece);
        const ssize_t got = ::recv(peer.socket.NativeHandle(), peer.frame.data() + had, piece, MSG_DONTWAIT);
        peer.frame.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) {
            if (!peer.frame.empty()) {
                DebugOutput("[os] dropped a truncated pipe frame");
            }
            return false;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (!peer.headerRead && peer.frame.size() == kHeaderSize) {
            const uint32_t payloadLength = ReadLe32(peer.frame.data() + kLengthOffset);
            if (payloadLength > kMaxPayload) {
                DebugOutput("[os] dropped a pipe frame announcing " + std::to_string(payloadLength) +
                            " bytes");
                return false;
            }
            peer.headerRead = true;
            peer.frameSize = kHeaderSize + payloadLength;
        }
        if (peer.headerRead && peer.frame.size() == peer.frameSize) {
            std::vector<char> frame = std::move(peer.frame);
            frame.push_back('\0');
            peer.frame.clear();
            peer.frameSize = kHeaderSize;
            peer.headerRead = false;
            peer.deadline = Clock::now() + m_frameTimeout;
            try {
                m_handler(frame.data(), frame.size() - 1);
            } catch (const std::exception& e) {
                DebugOutput(std::string("[os] pipe message handler failed: ") + e.what());
            } catch (...) {
                DebugOutput("[os] pipe message handler failed");
            }
        }
    }
}

}  // namespace os
