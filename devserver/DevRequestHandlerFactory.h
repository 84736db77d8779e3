#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <atomic>
#include <memory>

#include "DevRoutes.h"
#include "DevState.h"

// Makes one DevRequestHandler per request; owned by the Poco server that DevServer runs.
class DevRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    DevRequestHandlerFactory(std::shared_ptr<DevState> state, DevRoutes routes,
                             const std::atomic<bool>& stopping);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    std::shared_ptr<DevState> m_state;
    const DevRoutes m_routes;
    const std::atomic<bool>& m_stopping;  // not owned; the DevServer outlives the Poco server
};
