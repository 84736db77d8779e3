#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include <atomic>
#include <memory>

#include "DevRoutes.h"
#include "DevState.h"

// Answers one HTTP request of the reference server: the command poll, the storage upload, the
// feedback report, and the control calls below "/_dev/" that tests and scripts use to hand out
// commands, set fault switches and read what arrived. Runs on a server thread; it shares the state
// (which locks itself) and reads the stop flag so that a delayed answer ends early when the server
// stops.
class DevRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    DevRequestHandler(std::shared_ptr<DevState> state, const DevRoutes& routes,
                      const std::atomic<bool>& stopping);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    void HandleControl(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       const std::string& path);
    void HandleEndpoint(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const std::string& path, const std::string& query);
    DevEndpoint Classify(const std::string& path) const;
    void SleepUnlessStopping(int ms) const;

    std::shared_ptr<DevState> m_state;
    const DevRoutes m_routes;
    const std::atomic<bool>& m_stopping;  // not owned; the server outlives its handlers
};
