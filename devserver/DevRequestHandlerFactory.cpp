/*
 * Gives each request a new DevRequestHandler that shares the one state and stop flag and copies
 * the routes; the Poco server deletes each handler after its request.
 */
#include "DevRequestHandlerFactory.h"

#include "DevRequestHandler.h"

DevRequestHandlerFactory::DevRequestHandlerFactory(std::shared_ptr<DevState> state, DevRoutes routes,
                                                   const std::atomic<bool>& stopping)
    : m_state(std::move(state)), m_routes(std::move(routes)), m_stopping(stopping) {}

Poco::Net::HTTPRequestHandler* DevRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& /*request*/) {
    return new DevRequestHandler(m_state, m_routes, m_stopping);
}
