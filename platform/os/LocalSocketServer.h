#pragma once

#include <string>
#include <string_view>

#include "os/LocalSocket.h"
#include "os/UniqueFd.h"

namespace os {

// The listening end of a local pipe. Listen binds the socket file of a pipe name (see
// LocalSocket::PathForName), replacing a stale file that no server answers on; a name served by a live
// server fails. Accept hands out connections of peers of the same user only; any other peer is closed
// and logged. The destructor removes the socket file if it is still this server's.
// Thread rules: Accept from one thread at a time; Interrupt from any thread.
class LocalSocketServer {
public:
    LocalSocketServer() = default;
    ~LocalSocketServer();
    LocalSocketServer(LocalSocketServer&& other) noexcept = default;
    LocalSocketServer& operator=(LocalSocketServer&& other) noexcept;
    LocalSocketServer(const LocalSocketServer&) = delete;
    LocalSocketServer& operator=(const LocalSocketServer&) = delete;

    // Invalid server on failure (logged).
    static LocalSocketServer Listen(std::wstring_view pipeName);
    static LocalSocketServer ListenPath(const std::string& path);

    bool IsValid() const { return m_listenFd.IsValid(); }
    // The listening descriptor, for a server that waits on several sockets at once (Accept(0) then
    // takes the connection).
    int NativeHandle() const { return m_listenFd.Get(); }
    const std::string& Path() const { return m_path; }

    // Blocks up to `timeoutMs` (< 0: no limit) for a connection of the same user. Invalid socket on
    // time-out, failure, or once Interrupt has been called.
    LocalSocket Accept(int timeoutMs);
    // Makes every current and later Accept return at once. Safe from any thread.
    void Interrupt();
    // A descriptor that becomes readable once Interrupt has been called (for the reads of a connection).
    int InterruptFd() const { return m_wakeFd.Get(); }

private:
    void RemoveSocketFile();

    UniqueFd m_listenFd;
    UniqueFd m_wakeFd;  // eventfd; readable once interrupted
    std::string m_path;
    unsigned long m_device = 0;
    unsigned long m_inode = 0;
};

}  // namespace os
