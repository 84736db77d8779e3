/*
 * Maps a pipe name onto a Unix stream socket in this user's private runtime "pipe" folder and does
 * timed, nonblocking I/O on it. Connect turns the name into a path through PathForName, then
 * ConnectPath retries connect until its deadline and refuses any server whose peer uid differs
 * from this process's effective uid. Every send and recv uses MSG_DONTWAIT, and when the socket
 * would block it waits in WaitFor, which polls the socket and, for reads, an optional cancel
 * descriptor. A negative timeout waits without limit. Each wait gets the full timeout again, so a
 * read or write that needs several waits can take longer than timeoutMs in total.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <optional>
#include <thread>

#include "os/DebugSink.h"
#include "os/LocalSocket.h"
#include "os/NameDigest.h"
#include "os/Paths.h"

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

// The prefix is stripped before the socket path is built, so a name with it and one without it
// reach the same socket.
constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";
// This is the pause between connect attempts while no server answers, and it is never longer than
// the time left before the deadline.
constexpr int kConnectRetryMs = 20;

// Only the first prefix.size() characters are compared, each lowered by towlower in the current C
// locale; a text shorter than the prefix never matches.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::towlower(text[i]) != std::towlower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Milliseconds left before `deadline` for poll(); -1 without a deadline.
int Remaining(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // A deadline already passed clamps to 0, so poll returns at once instead of getting a negative
    // value, which poll treats as an infinite wait.
    return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<Clock::time_point> DeadlineAfter(int timeoutMs) {
    // A negative timeout means no deadline. Zero gives a deadline of now, so the first poll checks
    // once without blocking.
    if (timeoutMs < 0) {
        return std::nullopt;
    }
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Waits for `events` on `fd` (or readability of `cancelFd`). 1 ready, 0 timed out, -1 failed, -2
// cancelled.
int WaitFor(int fd, short events, int timeoutMs, int cancelFd) {
    // The cancel entry is passed to poll only when cancelFd is valid, because count is 1
    // otherwise.
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const nfds_t count = cancelFd >= 0 ? 2 : 1;
    const auto deadline = DeadlineAfter(timeoutMs);
    while (true) {
        // The deadline is fixed before the loop, so a restart after EINTR waits only for the time
        // left, not for the whole timeout again.
        const int ready = ::poll(fds, count, Remaining(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return -1;
        }
        if (ready == 0) {
            return 0;
        }
        // Cancellation wins when both descriptors are ready in the same poll, so a cancel is
        // reported even if data has arrived.
        if (count == 2 && (fds[1].revents & POLLIN) != 0) {
            return -2;
        }
        return 1;
    }
}

}  // namespace

std::string LocalSocket::PathForName(std::wstring_view pipeName) {
    if (StartsWithNoCase(pipeName, kPipePrefix)) {
        pipeName.remove_prefix(kPipePrefix.size());
    }
    const auto folder = Paths::PrivateRuntimeFolder("pipe");
    if (!folder) {
        return {};
    }
    // sun_path must hold the path plus its terminating zero. With Linux's 108-byte sun_path, the
    // path may be at most 107 bytes.
    const size_t limit = sizeof(sockaddr_un::sun_path) - 1;
    // There must be room for the slash and at least one byte of name.
    if (folder->size() + 1 >= limit) {
        return {};
    }
    // The name gets whatever the folder and slash leave. For example, a 40-byte folder leaves 107
    // - 41 = 66 bytes, so plain names up to 66 bytes are kept and longer ones become the 34-byte
    // digest form.
    const std::string name = SafeFileName(pipeName, limit - folder->size() - 1);
    if (name.empty()) {
        DebugOutput("[os] pipe folder too long for a socket address: " + *folder);
        return {};
    }
    return *folder + "/" + name;
}

LocalSocket LocalSocket::Connect(std::wstring_view pipeName, int timeoutMs) {
    const std::string path = PathForName(pipeName);
    if (path.empty()) {
        return {};
    }
    return ConnectPath(path, timeoutMs);
}

LocalSocket LocalSocket::ConnectPath(const std::string& path, int timeoutMs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // This repeats the length rule of PathForName for callers that pass a path directly; the copy
    // below includes the terminating zero.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = DeadlineAfter(timeoutMs);
    while (true) {
        // The socket is nonblocking, so a server whose accept queue is full yields EAGAIN, which
        // is retried below, instead of a blocking connect.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.IsValid()) {
            DebugOutput(std::string("[os] socket: ") + std::strerror(errno));
            return {};
        }
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            LocalSocket socket(std::move(fd));
            // The pipe folder is private, but a peer of another user is never trusted.
            if (socket.PeerUid() != static_cast<uint32_t>(::geteuid())) {
                DebugOutput("[os] refusing a pipe server of another user at " + path);
                return {};
            }
            return socket;
        }
        const int error = errno;
        // No server yet (no file, or a file nobody answers on), or its queue is full: try again.
        const bool retry = error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR;
        if (!retry) {
            DebugOutput("[os] connect " + path + ": " + std::strerror(error));
            return {};
        }
        // A result of 0 means the deadline has passed. A result of -1 means there is no deadline,
        // so retries go on without end.
        const int left = Remaining(deadline);
        if (left == 0) {
            return {};
        }
        // The sleep never runs past the deadline. For example, with 7 ms left it sleeps 7 ms, the
        // next attempt runs, and if that attempt fails Remaining gives 0.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(left < 0 ? kConnectRetryMs : std::min(left, kConnectRetryMs)));
    }
}

// Returns the bytes taken by one send, which may be fewer than size. It returns 0 only for size 0,
// and -1 for an invalid socket, an error, or a timeout. MSG_NOSIGNAL turns a closed peer into an
// EPIPE error instead of a SIGPIPE.
long LocalSocket::WriteSome(const void* data, size_t size, int timeoutMs) {
    if (!IsValid()) {
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    while (true) {
        const ssize_t written = ::send(m_fd.Get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            return static_cast<long>(written);
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // No cancel descriptor is passed here, so writes can only time out, not be cancelled.
            if (WaitFor(m_fd.Get(), POLLOUT, timeoutMs, -1) != 1) {
                return -1;
            }
            continue;
        }
        return -1;
    }
}

// Each chunk gets its own timeout. On failure the caller learns only Failed, not how many bytes
// were already sent.
IoStatus LocalSocket::WriteAll(const void* data, size_t size, int timeoutMs) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const long written = WriteSome(bytes, size, timeoutMs);
        if (written <= 0) {
            return IoStatus::Failed;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return IoStatus::Ok;
}

// Fills exactly size bytes. It returns Closed when the peer ends the stream or resets it, even
// partway through; bytes read before that stay in the buffer.
IoStatus LocalSocket::ReadExact(void* data, size_t size, int timeoutMs, int cancelFd) {
    if (!IsValid()) {
        return IoStatus::Failed;
    }
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(m_fd.Get(), bytes, size, MSG_DONTWAIT);
        if (got > 0) {
            bytes += got;
            size -= static_cast<size_t>(got);
            continue;
        }
        if (got == 0) {
            return IoStatus::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno == ECONNRESET ? IoStatus::Closed : IoStatus::Failed;
        }
        // Bytes that are already readable are taken before any wait, so the cancel descriptor is
        // looked at only once the socket has nothing to give.
        switch (WaitFor(m_fd.Get(), POLLIN, timeoutMs, cancelFd)) {
            case 1:
                break;
            case 0:
                return IoStatus::TimedOut;
            case -2:
                return IoStatus::Cancelled;
            default:
                return IoStatus::Failed;
        }
    }
    return IoStatus::Ok;
}

// An orderly close and a reset both return 0, so callers read 0 as end of stream. A size of 0 also
// returns 0 from recv.
long LocalSocket::ReadSome(void* data, size_t size, int timeoutMs) {
    if (!IsValid()) {
        return -1;
    }
    while (true) {
        const ssize_t got = ::recv(m_fd.Get(), data, size, MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<long>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNRESET) {
            return 0;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || WaitFor(m_fd.Get(), POLLIN, timeoutMs, -1) != 1) {
            return -1;
        }
    }
}

// SO_PEERCRED reports the credentials the peer had when the connection was made. The result is
// nullopt when the socket is invalid or getsockopt fails.
std::optional<uint32_t> LocalSocket::PeerUid() const {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (!IsValid() || ::getsockopt(m_fd.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(credentials.uid);
}

}  // namespace os
