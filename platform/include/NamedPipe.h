#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "SkeinExport.h"
#include "os/LocalSocket.h"

// The client end of a named pipe such as "\\.\Pipe\Skein_user": an owning, move-only handle. A
// default-constructed or failed handle is invalid (IsValid() false), standing in for
// INVALID_HANDLE_VALUE. Closed on destruction. One thread at a time may use a handle.
class SKEIN_API NamedPipeHandle {
public:
    // Each write waits at most this long for the reader to make room before it fails.
    static constexpr int kWriteTimeoutMs = 30000;

    NamedPipeHandle() = default;
    explicit NamedPipeHandle(os::LocalSocket socket) : m_socket(std::move(socket)) {}
    NamedPipeHandle(NamedPipeHandle&&) noexcept = default;
    NamedPipeHandle& operator=(NamedPipeHandle&&) noexcept = default;
    NamedPipeHandle(const NamedPipeHandle&) = delete;
    NamedPipeHandle& operator=(const NamedPipeHandle&) = delete;

    bool IsValid() const { return m_socket.IsValid(); }
    // Writes some of the bytes (blocking until at least one can be written). Returns the count written,
    // which may be less than `size`, or -1 on failure (also on an invalid handle).
    long Write(const void* data, size_t size);
    // Every written byte is already with the reader's end of the connection; kept for callers that flush.
    bool Flush() { return IsValid(); }
    void Close() { m_socket.Close(); }

private:
    os::LocalSocket m_socket;
};

// Opens the client end of `pipeName`, waiting up to `timeoutMs` for its server to listen. Blocks. Only a
// server of the same user is accepted. An invalid handle when no server appears in time.
SKEIN_API NamedPipeHandle OpenNamedPipeHandle(const std::wstring& pipeName, uint32_t timeoutMs);
