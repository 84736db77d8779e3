#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "DevRoutes.h"
#include "DevState.h"

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
}  // namespace Poco

// The local reference server: an HTTP server on 127.0.0.1 that answers the command poll, stores log
// uploads and feedback reports, journals every request and can be told to fail (see
// DevRequestHandler for the control calls).
//
// Owns its Poco server and the thread pool the connections run on. Start and Stop are called from
// one owning thread; Stop blocks until every connection thread has ended, and the destructor stops
// a running server. State() may be used from any thread.
class DevServer {
public:
    // `dataDir` receives uploads, feedback reports and the journal file; empty keeps all in memory
    // (uploads are then only digested).
    DevServer(std::filesystem::path dataDir, DevRoutes routes = {});
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Listens on 127.0.0.1:`port` (0 picks a free port). False when the port cannot be bound.
    bool Start(std::uint16_t port = 0);
    void Stop();

    std::uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:PORT", without a trailing '/'.
    std::string BaseUrl() const;
    DevState& State() { return *m_state; }
    const DevRoutes& Routes() const { return m_routes; }

private:
    const DevRoutes m_routes;
    std::shared_ptr<DevState> m_state;
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<Poco::ThreadPool> m_pool;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    std::uint16_t m_port = 0;
};
