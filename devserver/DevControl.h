#pragma once

#include <functional>
#include <string>

#include "DevState.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

// Answers the reference server's control calls, made by tests and scripts (never journaled):
//   PUT|POST /_dev/command?ticketId=T   body = what the poll answers for T;  DELETE to forget it
//   PUT|POST /_dev/fault?endpoint=E     E is command, storage, feedback, update, tool-package, package
//                                       or events; body {"status":500, "delayMs":1500,
//                                       "dropAfterBytes":4096, "refuse":true, "gzipBombBytes":N,
//                                       "trickle":true}, each optional: answer with that status, wait
//                                       before answering, drop the connection after that many body
//                                       bytes, reset it before reading anything, or answer as a
//                                       hostile server would (DevHostileAnswer)
//   DELETE /_dev/fault                  every endpoint answers normally again (update and package
//                                       switches too)
//   PUT|POST /_dev/update?source=S      body = the update description of source S (a JSON object);
//                                       DELETE to forget it
//   PUT|POST /_dev/update-fault[?source=S]   switch of one source (or of every source without one):
//                                       {"status":503, "delayMs":500, "badJson":true, "wrongKinds":true}
//                                       each optional: that status, a wait, half of the description,
//                                       or every member of another JSON kind; DELETE clears them all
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
// A body over 1 MiB is answered 413, a path not listed 404 whatever the method, a method a path does
// not take 405 (400 where the body or query cannot be read as a setting).
//
// Made for one request on its server thread; borrows the state, which locks itself.
class DevControl {
public:
    explicit DevControl(DevState& state) : m_state(state) {}

    void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const std::string& path, const std::string& query);

private:
    // One control call: what every handler below reads.
    struct Call {
        Poco::Net::HTTPServerResponse& response;
        const std::string& method;
        const std::string& query;
        const std::string& body;
    };
    using Handler = void (DevControl::*)(const Call& call);

    static Handler Route(const std::string& path);

    void Command(const Call& call);
    void Fault(const Call& call);
    void Update(const Call& call);
    void UpdateFault(const Call& call);
    void UpdateSigning(const Call& call);
    void PackageFault(const Call& call);
    void Journal(const Call& call);
    void Feedback(const Call& call);
    void Uploads(const Call& call);
    void Events(const Call& call);
    // A value kept per key (a ticket's command, a source's description), the key named by query
    // parameter `parameter`: PUT or POST sets it (`set` returns false for a body it refuses: 400),
    // DELETE forgets it.
    void Keyed(const Call& call, const char* parameter,
               const std::function<bool(const std::string& key)>& set,
               const std::function<void(const std::string& key)>& forget);
    // Answers 405 and returns false unless the call is a GET.
    static bool IsGet(const Call& call);

    DevState& m_state;  // not owned; the server's state outlives every request
};
