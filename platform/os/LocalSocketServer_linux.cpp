/*
 * Listens on a Unix stream socket file and hands out connections from the same user. ListenPath
 * binds the path, replacing only a leftover socket file that no server answers on, records the
 * file's device and inode, and creates an eventfd that Interrupt makes readable. Accept polls the
 * listening and interrupt descriptors together, so Interrupt ends any wait. RemoveSocketFile, run
 * by the destructor and by move-assignment, unlinks the file only while it is still the one this
 * server bound.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "os/DebugSink.h"
#include "os/LocalSocketServer.h"

namespace os {
namespace {

constexpr int kBacklog = 16;

using Clock = std::chrono::steady_clock;

bool FillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path and its NUL must fit sun_path, since the memcpy copies size + 1 bytes.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a server answers on `address` (its queue may be full: that is alive too).
bool ServerAlive(const sockaddr_un& address) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.IsValid()) {
        // Without a probe socket the server counts as alive, so nothing is removed.
        return true;
    }
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    // ECONNREFUSED means a file with no listener, and ENOENT means it is gone; any other failure,
    // such as a full queue on this non-blocking connect, counts as alive.
    return errno != ECONNREFUSED && errno != ENOENT;
}

}  // namespace

LocalSocketServer::~LocalSocketServer() { RemoveSocketFile(); }

LocalSocketServer& LocalSocketServer::operator=(LocalSocketServer&& other) noexcept {
    if (this != &other) {
        RemoveSocketFile();
        m_listenFd = std::move(other.m_listenFd);
        m_wakeFd = std::move(other.m_wakeFd);
        m_path = std::move(other.m_path);
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

LocalSocketServer LocalSocketServer::Listen(std::wstring_view pipeName) {
    const std::string path = LocalSocket::PathForName(pipeName);
    if (path.empty()) {
        return {};
    }
    return ListenPath(path);
}

LocalSocketServer LocalSocketServer::ListenPath(const std::string& path) {
    sockaddr_un address{};
    if (!FillAddress(path, address)) {
        DebugOutput("[os] unusable pipe path: " + path);
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.IsValid()) {
        DebugOutput(std::string("[os] socket: ") + std::strerror(errno));
        return {};
    }
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EADDRINUSE) {
            DebugOutput("[os] bind " + path + ": " + std::strerror(errno));
            return {};
        }
        if (ServerAlive(address)) {
            DebugOutput("[os] pipe already served: " + path);
            return {};
        }
        // A socket file left behind by a server that is gone.
        struct stat info {};
        // lstat checks that the path is itself a socket, not a link or another file, before it is
        // unlinked and bound again.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || ::unlink(path.c_str()) != 0 ||
            ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            DebugOutput("[os] cannot replace stale pipe " + path + ": " + std::strerror(errno));
            return {};
        }
    }
    LocalSocketServer server;
    server.m_path = path;
    struct stat info {};
    // The identity recorded here lets RemoveSocketFile recognise its own file; if stat fails, both
    // stay 0.
    if (::stat(path.c_str(), &info) == 0) {
        server.m_device = info.st_dev;
        server.m_inode = info.st_ino;
    }
    server.m_listenFd = std::move(fd);
    ::chmod(path.c_str(), 0600);
    server.m_wakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Returning here destroys `server`, which already holds the descriptor and path, so its
    // destructor unlinks the file just bound when its identity was recorded.
    if (!server.m_wakeFd.IsValid() || ::listen(server.m_listenFd.Get(), kBacklog) != 0) {
        DebugOutput("[os] listen " + path + ": " + std::strerror(errno));
        return {};
    }
    return server;
}

LocalSocket LocalSocketServer::Accept(int timeoutMs) {
    if (!IsValid()) {
        return {};
    }
    // The remaining time is recomputed on each pass, so refused peers and retries do not extend
    // the deadline.
    const auto deadline =
        timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd fds[2] = {{m_listenFd.Get(), POLLIN, 0}, {m_wakeFd.Get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero ready is the time-out. The eventfd is never read, so once Interrupt has written to
        // it, every Accept ends here.
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0) {
            return {};
        }
        UniqueFd connection(::accept4(m_listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection.IsValid()) {
            // Nothing to take right now, or the connection was aborted before it was taken: poll
            // again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            DebugOutput(std::string("[os] accept: ") + std::strerror(errno));
            return {};
        }
        LocalSocket socket(std::move(connection));
        const auto uid = socket.PeerUid();
        // An unknown uid compares unequal and is refused too; `socket` closes as the loop
        // continues.
        if (uid != static_cast<uint32_t>(::geteuid())) {
            DebugOutput("[os] refused a pipe client of user " +
                        (uid ? std::to_string(*uid) : std::string("?")) + " on " + m_path);
            continue;
        }
        return socket;
    }
}

void LocalSocketServer::Interrupt() {
    if (m_wakeFd.IsValid()) {
        const uint64_t one = 1;
        // Adds 1 to the eventfd counter; any non-zero count keeps it readable, so repeated calls
        // change nothing for the waiters.
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd.Get(), &one, sizeof(one));
    }
}

void LocalSocketServer::RemoveSocketFile() {
    if (!m_listenFd.IsValid() || m_path.empty()) {
        return;
    }
    // Only our own file: a later server may have replaced it.
    struct stat info {};
    // A later server that bound the same path has a different inode, so its file is left alone.
    if (::stat(m_path.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode) {
        ::unlink(m_path.c_str());
    }
    // Once the listening descriptor is reset, a second call returns at the first check.
    m_listenFd.Reset();
}

}  // namespace os
