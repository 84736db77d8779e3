/*
 * Opens a local socket connection as a pipe handle. Any failure to connect gives an empty handle.
 * Writes use a fixed timeout, and their size is clamped so the count fits the long that is
 * returned.
 */
#include "NamedPipe.h"

#include <climits>

long NamedPipeHandle::Write(const void* data, size_t size) {
    if (size > LONG_MAX) {
        size = LONG_MAX;
    }
    return m_socket.WriteSome(data, size, kWriteTimeoutMs);
}

NamedPipeHandle OpenNamedPipeHandle(const std::wstring& pipeName, uint32_t timeoutMs) {
    try {
        const int timeout = timeoutMs > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(timeoutMs);
        return NamedPipeHandle(os::LocalSocket::Connect(pipeName, timeout));
    } catch (...) {
        return {};
    }
}
