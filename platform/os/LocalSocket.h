#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/UniqueFd.h"

namespace os {

enum class IoStatus {
    Ok,         // every byte transferred
    Closed,     // the peer closed the connection (end of stream)
    TimedOut,   // the time-out passed first
    Cancelled,  // the cancel descriptor became readable
    Failed,     // any other error (logged once)
};

// One connected end of a local pipe: an AF_UNIX stream socket. Move-only; owns the descriptor. A pipe
// name such as "\\.\pipe\Skein" maps to the socket file "<runtime>/pipe/Skein" (PathForName); the
// pipe folder is private to the user. Connect only accepts a server of the same user.
// One thread at a time may use an instance. Failures are values; nothing throws.
class LocalSocket {
public:
    LocalSocket() = default;
    explicit LocalSocket(UniqueFd fd) : m_fd(std::move(fd)) {}

    // The socket file for a pipe name. The "\\.\pipe\" prefix (any case) is dropped; a name that is
    // empty, holds characters other than letters, digits, '.', '_' and '-', or would not fit the socket
    // address is replaced by "h-" and a SHA-256 digest of the whole name, so two names never share a
    // path by truncation. Empty when the runtime folder is unusable or too long even for a digest.
    // Creates the private pipe folder as a side effect.
    static std::string PathForName(std::wstring_view pipeName);

    // Connects to the server of `pipeName`, waiting up to `timeoutMs` (< 0: no limit) for a server to
    // listen there. Blocks. Invalid socket on failure or time-out.
    static LocalSocket Connect(std::wstring_view pipeName, int timeoutMs);
    static LocalSocket ConnectPath(const std::string& path, int timeoutMs);

    bool IsValid() const { return m_fd.IsValid(); }
    int NativeHandle() const { return m_fd.Get(); }
    void Close() { m_fd.Reset(); }

    // Writes what the socket accepts at once, waiting up to `timeoutMs` for room. Returns the number of
    // bytes written (at least 1), or -1 on failure or time-out. May be partial.
    long WriteSome(const void* data, size_t size, int timeoutMs);
    // Writes every byte; `timeoutMs` applies to each wait for room.
    IoStatus WriteAll(const void* data, size_t size, int timeoutMs);
    // Reads exactly `size` bytes; `timeoutMs` applies to each wait for data. `cancelFd` (optional): a
    // descriptor whose readability ends the wait with Cancelled. A peer that closes early gives Closed.
    IoStatus ReadExact(void* data, size_t size, int timeoutMs, int cancelFd = -1);
    // Reads what is there (at least 1 byte), waiting up to `timeoutMs`. Returns the count, 0 at end of
    // stream, or -1 on failure or time-out.
    long ReadSome(void* data, size_t size, int timeoutMs);

    // The user id of the process at the other end (SO_PEERCRED).
    std::optional<uint32_t> PeerUid() const;

private:
    UniqueFd m_fd;
};

}  // namespace os
