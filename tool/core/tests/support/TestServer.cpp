/*
 * Runs a Poco HTTPServer on a loopback port. For each request, a Handler made by the Factory
 * copies the method, URI, headers and body and passes them to Record. Record stores the request
 * and picks a reply by longest matching prefix. The handler then sleeps for the reply's delay and
 * answers with its status, an optional Location header and a "{}" body. Requests, RequestsTo and
 * WaitFor read the same list under the same mutex.
 */
#include "support/TestServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <thread>

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(TestServer& server) : m_server(server) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        TestServer::Request recorded;
        recorded.method = request.getMethod();
        recorded.uri = request.getURI();
        // A header that is repeated keeps only its last value, because map assignment overwrites.
        for (const auto& [name, value] : request) {
            recorded.headers[name] = value;
        }
        std::ostringstream body;
        Poco::StreamCopier::copyStream(request.stream(), body);
        recorded.body = body.str();
        // The request is recorded before the delay and the answer, so a WaitFor can succeed while
        // the client is still waiting.
        const TestServer::Reply reply = m_server.Record(std::move(recorded));
        if (reply.delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        }
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        if (!reply.location.empty()) {
            response.set("Location", reply.location);
        }
        // The length of 2 matches the "{}" body sent on the next line.
        response.setContentLength(2);
        response.send() << "{}";
    }

private:
    TestServer& m_server;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(TestServer& server) : m_server(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // The Poco server owns each handler it obtains here and deletes it after the request.
        return new Handler(m_server);
    }

private:
    TestServer& m_server;
};

}  // namespace

TestServer::TestServer() {
    // Binding port 0 lets the system pick a free port. The real port is read back for BaseUrl.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    m_port = socket.address().port();
    // The parameters and the factory are handed over as raw new pointers, and the server's
    // constructor takes ownership of them.
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    // With keep-alive off, each connection carries exactly one request.
    params->setKeepAlive(false);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), m_threads, socket, params);
    m_server->start();
}

// stopAll(true) also aborts open connections. m_server is declared after m_threads, so it is
// destroyed before the pool its connections run on.
TestServer::~TestServer() { m_server->stopAll(true); }

std::string TestServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void TestServer::SetReply(const std::string& prefix, int status, int delayMs, const std::string& location) {
    std::lock_guard lock(m_mutex);
    m_replies[prefix] = Reply{status, delayMs, location};
}

std::vector<TestServer::Request> TestServer::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<TestServer::Request> TestServer::RequestsTo(const std::string& prefix) const {
    std::lock_guard lock(m_mutex);
    std::vector<Request> matching;
    for (const Request& request : m_requests) {
        // rfind(prefix, 0) == 0 is a starts-with test, so an empty prefix matches every request.
        if (request.uri.rfind(prefix, 0) == 0) {
            matching.push_back(request);
        }
    }
    return matching;
}

bool TestServer::WaitFor(const std::string& prefix, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] {
        size_t found = 0;
        for (const Request& request : m_requests) {
            found += request.uri.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        // Only requests under `prefix` count toward `count`, however many other requests have
        // arrived.
        return found >= count;
    });
}

TestServer::Reply TestServer::Record(Request request) {
    std::lock_guard lock(m_mutex);
    Reply reply;
    size_t longest = 0;
    for (const auto& [prefix, candidate] : m_replies) {
        // The longest matching prefix wins. For example, with "" → 200 and "/upload" → 500, a
        // request to "/upload/x" matches both and gets 500, because 7 >= 0. With no match, the
        // default Reply applies: 200 with no delay.
        if (request.uri.rfind(prefix, 0) == 0 && prefix.size() >= longest) {
            reply = candidate;
            longest = prefix.size();
        }
    }
    // The reply is chosen and the request stored under one lock, so a waiter never sees a request
    // without its reply already settled.
    m_requests.push_back(std::move(request));
    m_arrived.notify_all();
    return reply;
}
