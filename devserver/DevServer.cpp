/*
 * Runs the HTTP side of DevServer on a loopback socket. Start binds and listens, then builds a
 * thread pool and a Poco HTTPServer whose handler factory shares the DevState, the routes and the
 * stop flag. Stop sets that flag, aborts connections and joins the pool before releasing both. A
 * second Start while running returns true and keeps the old port.
 */
#include "DevServer.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include "DevRequestHandlerFactory.h"

DevServer::DevServer(std::filesystem::path dataDir, DevRoutes routes)
    : m_routes(std::move(routes)), m_state(std::make_shared<DevState>(std::move(dataDir))) {}

DevServer::~DevServer() { Stop(); }

bool DevServer::Start(std::uint16_t port) {
    if (m_server) return true;
    try {
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), true);
        socket.listen(64);
        // With port 0 the system picks a free port, and reading it back from the bound socket
        // gives the real one for BaseUrl.
        m_port = socket.address().port();
        auto* params = new Poco::Net::HTTPServerParams;  // reference counted by the server
        params->setMaxThreads(16);
        params->setKeepAlive(true);
        m_stopping = false;
        m_pool = std::make_unique<Poco::ThreadPool>(2, 16);
        m_server = std::make_unique<Poco::Net::HTTPServer>(
            new DevRequestHandlerFactory(m_state, m_routes, m_stopping), *m_pool, socket, params);
        m_server->start();
        return true;
    } catch (const Poco::Exception&) {
        m_server.reset();
        m_pool.reset();
        return false;
    }
}

void DevServer::Stop() {
    if (!m_server) return;
    m_stopping = true;
    try {
        // Exceptions are swallowed so that the pool is still joined and both objects are released.
        m_server->stopAll(true);
    } catch (const Poco::Exception&) {
    }
    m_pool->joinAll();
    m_server.reset();
    m_pool.reset();
}

std::string DevServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
