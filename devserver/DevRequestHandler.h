#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include <atomic>
#include <memory>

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
// Every endpoint request is journaled (DevState). Control calls for tests and scripts (not journaled):
//   PUT|POST /_dev/command?ticketId=T   body = what the poll answers for T;  DELETE to forget it
//   PUT|POST /_dev/fault?endpoint=E     E is command, storage, feedback, update, tool-package, package
//                                       or events; body {"status":500, "delayMs":1500,
//                                       "dropAfterBytes":4096, "refuse":true}, each optional: answer
//                                       with that status, wait before answering, drop the connection
//                                       after that many body bytes, reset it before reading anything
//   DELETE /_dev/fault                  every endpoint answers normally again (update switches too)
//   PUT|POST /_dev/update?source=S      body = the update description of source S (a JSON object);
//                                       DELETE to forget it
//   PUT|POST /_dev/update-fault[?source=S]   switch of one source (or of every source without one):
//                                       {"status":503, "delayMs":500, "badJson":true, "wrongKinds":true}
//                                       each optional: that status, a wait, half of the description,
//                                       or every member of another JSON kind
//   PUT|POST /_dev/update-signing       {"expiresInSeconds":3600} (optional): "<source>.sig" answers a
//                                       signature of each description made with the Ed25519 private
//                                       key in the data folder's description-key.pem, expiring that long
//                                       after it is asked for (negative: already expired); 409 without
//                                       the key; DELETE to stop signing
//   PUT|POST /_dev/package-fault?name=N   switch of one package, each member optional:
//                                       {"status":503, "corruptAt":OFFSET, "swapFrom":OFFSET,
//                                       "swapTo":OFFSET,
//                                        "truncate":true, "stallMs":2000, "endless":true, "extraBytes":10,
//                                        "closeAfterHeaders":true, "redirect":"ftp://x/y",
//                                        "times":3}; a section is named by its first byte; "times" clears
//                                       the switch after that many requests; PUT replaces the switches of
//                                       the package, POST adds one; DELETE clears every switch
//   GET /_dev/journal | /_dev/feedback | /_dev/uploads   JSON arrays of what arrived
//   GET /_dev/events                    the events kept, once each (DevEventIntake::Snapshot)
// Runs on a server thread; it shares the state (which locks itself) and reads the stop flag so that
// a delayed answer ends early when the server stops.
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
    void HandlePackageControl(Poco::Net::HTTPServerResponse& response, const std::string& method,
                              const std::string& query, const std::string& body);
    std::string PackageName(const std::string& path) const;
    void HandleSigningControl(Poco::Net::HTTPServerResponse& response, const std::string& method,
                              const std::string& body);
    void HandleUpdateControl(Poco::Net::HTTPServerResponse& response, const std::string& path,
                             const std::string& method, const std::string& query, const std::string& body);
    // Answers GET <toolPackagePrefix><name>; returns the status sent.
    int ServeToolPackage(Poco::Net::HTTPServerResponse& response, const std::string& method,
                         const std::string& path) const;
    DevEndpoint Classify(const std::string& path) const;
    // The intake's answer to a body of statistics events, plain or gzip-compressed.
    DevEventIntake::Answer ReceiveEvents(const std::string& method, const std::string& path,
                                         const std::string& contentEncoding, const std::string& body,
                                         bool tooLarge);
    void SleepUnlessStopping(int ms) const;

    std::shared_ptr<DevState> m_state;
    const DevRoutes m_routes;
    const std::atomic<bool>& m_stopping;  // not owned; the server outlives its handlers
};
