#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "DevHttp.h"
#include "DevRoutes.h"
#include "DevState.h"

// Answers one HTTP request of the reference server. Endpoints (paths from DevRoutes):
//   GET  <commandPath>?ticketId=T     200 with the command stored for T (as stored), else 204
//   PUT|POST <storagePrefix><path>[?resourceName=N]
//                                     stores the body as <data>/storage/<path>/N (or <path> without
//                                     N); 200 {"code":0}; 400 for a path that leaves the folder
//   POST <feedbackPath>               keeps a JSON object report; 200 {"code":0}; 400 for anything else
//   GET  <updatePrefix><source>       200 with the update description stored for that source, else 404
//   GET  <toolPackagePrefix><name>    the file <data>/packages/<name> (a tool package, its ".sig",
//                                     a manifest), put there by the test or script; 404 when there is
//                                     none or <name> is not a plain file name
//   GET  <packagePrefix><name>        the package file of that name (DevPackages: byte ranges, 206/416),
//                                     else 404; a file <data>/packages/<name> is served without being set
//   POST <eventsPath> | <otlpLogsPath>
//                                     statistics events, spool lines or OTLP/HTTP JSON (DevEventIntake);
//                                     413 for a body over 1 MiB
// A method an endpoint does not take is answered 405, a path no endpoint has 404. Every endpoint
// request is journaled (DevState), and answered as its fault switch says before its route sees it. Paths
// below /_dev/ are control calls for tests and scripts (DevControl), not journaled. Runs on a server thread;
// it shares the state (which locks itself) and reads the stop flag so that a delayed answer ends early when
// the server stops.
class DevRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    DevRequestHandler(std::shared_ptr<DevState> state, const DevRoutes& routes,
                      const std::atomic<bool>& stopping);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    // One endpoint request, its body already read: what a route reads and answers.
    struct Exchange {
        Poco::Net::HTTPServerRequest& request;
        Poco::Net::HTTPServerResponse& response;
        const std::string& method;
        const std::string& path;
        const std::string& query;
        const DevBody& body;
        // Where an upload's body was written; a route that keeps the file clears it.
        std::filesystem::path incoming;
    };
    // A route's answer. `sent`: the route answered itself (a streamed body), after which the request
    // is journaled; otherwise it is journaled before `body` is sent.
    struct Answer {
        Answer(int answerStatus = 404, std::string answerBody = {}, bool answerSent = false)
            : status(answerStatus), body(std::move(answerBody)), sent(answerSent) {}
        int status;
        std::string body;
        bool sent;
    };
    using Serve = Answer (DevRequestHandler::*)(Exchange& exchange);
    struct Route {
        DevEndpoint endpoint;
        const std::string DevRoutes::*where;
        bool prefix;  // `where` starts the path, rather than being all of it
        Serve serve;
    };

    // The route of `path`, or nothing for a path no endpoint answers.
    const Route* RouteFor(const std::string& path) const;
    void HandleEndpoint(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const std::string& path, const std::string& query);
    // Answers as the fault switch says; false when the request is to be answered as usual.
    bool AnswerFault(const DevFault& fault, Exchange& exchange, DevJournalEntry& entry);

    Answer ServeCommand(Exchange& exchange);
    Answer ServeStorage(Exchange& exchange);
    Answer ServeFeedback(Exchange& exchange);
    Answer ServeEvents(Exchange& exchange);
    Answer ServeUpdate(Exchange& exchange);
    Answer ServeToolPackage(Exchange& exchange);
    Answer ServePackage(Exchange& exchange);

    void SleepUnlessStopping(int ms) const;

    std::shared_ptr<DevState> m_state;
    const DevRoutes m_routes;
    const std::atomic<bool>& m_stopping;  // not owned; the server outlives its handlers
};
