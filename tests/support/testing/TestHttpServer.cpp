/*
 * Runs a Poco HTTP server on a loopback port. Its handler copies each request into a Request and
 * asks TestHttpServer::Receive for the Reply. Receive either calls the test's handler or picks the
 * reply set for the longest matching URI prefix, then records the request under m_mutex and wakes
 * WaitForRequests. Server threads write the record; the test's thread reads it through Requests,
 * RequestsTo and WaitForRequests under the same mutex.
 */
#include "testing/TestHttpServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <strings.h>

#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// rfind from position 0 can match only at the start, so this is a prefix test; an empty prefix
// matches every text.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(TestHttpServer& server) : m_server(server) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        TestHttpServer::Request seen;
        // Stamped before the body is read, so it marks when the headers had come in.
        seen.arrival = std::chrono::steady_clock::now();
        seen.method = request.getMethod();
        seen.uri = request.getURI();
        for (const auto& [name, value] : request) seen.headers.emplace_back(name, value);
        std::ostringstream body;
        // The whole body is read before a reply is chosen, so the handler always sees it complete.
        Poco::StreamCopier::copyStream(request.stream(), body);
        seen.body = body.str();
        const TestHttpServer::Reply reply = m_server.Receive(std::move(seen));
        // The delay runs on this server thread and holds the connection open without holding the
        // mutex.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        for (const auto& [name, value] : reply.headers) response.add(name, value);
        // An explicit length lets a kept-alive connection carry the next request after this
        // answer.
        response.setContentLength(static_cast<std::streamsize>(reply.body.size()));
        response.send() << reply.body;
    }

private:
    TestHttpServer& m_server;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(TestHttpServer& server) : m_server(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // A fresh handler for every request, holding only a reference to the server object.
        return new Handler(m_server);
    }

private:
    TestHttpServer& m_server;
};

}  // namespace

std::string TestHttpServer::Request::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // Header names compare without case, as HTTP defines them; the first match wins.
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
}

TestHttpServer::TestHttpServer(Handler handler) : TestHttpServer(std::move(handler), Options{}) {}

TestHttpServer::TestHttpServer(Options options) : TestHttpServer(nullptr, options) {}

TestHttpServer::TestHttpServer(Handler handler, Options options) : m_handler(std::move(handler)) {
    // Port 0 asks the system for a free port; it is read back before the server starts, so Port
    // and BaseUrl work at once.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    m_port = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    // Caps the server at four connection threads.
    params->setMaxThreads(4);
    params->setKeepAlive(options.keepAlive);
    // The factory refers to this object, so requests reach Receive; m_threads is declared before
    // m_server and so outlives it.
    m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), m_threads, socket, params);
    m_server->start();
}

// The server stops in the body, before any member is destroyed that its threads use.
TestHttpServer::~TestHttpServer() { m_server->stopAll(true); }

std::string TestHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void TestHttpServer::SetReply(const std::string& prefix, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_replies[prefix] = std::move(reply);
}

std::vector<TestHttpServer::Request> TestHttpServer::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<TestHttpServer::Request> TestHttpServer::RequestsTo(const std::string& prefix) const {
    std::lock_guard lock(m_mutex);
    std::vector<Request> matching;
    for (const Request& request : m_requests) {
        if (StartsWith(request.uri, prefix)) matching.push_back(request);
    }
    return matching;
}

bool TestHttpServer::WaitForRequests(const std::string& prefix, size_t count,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate runs under the lock at each wakeup and counts afresh, so requests recorded
    // before the call count and it can return true at once.
    return m_arrived.wait_for(lock, timeout, [&] {
        size_t found = 0;
        for (const Request& request : m_requests) found += StartsWith(request.uri, prefix) ? 1 : 0;
        return found >= count;
    });
}

TestHttpServer::Reply TestHttpServer::Receive(Request request) {
    Reply reply;
    // With a handler, replies set through SetReply are never looked at.
    if (m_handler) {
        // Outside the lock: a handler may block until the test lets it go.
        reply = m_handler(request);
    } else {
        std::lock_guard lock(m_mutex);
        size_t longest = 0;
        for (const auto& [prefix, candidate] : m_replies) {
            // The longest matching prefix wins, and with no match the default Reply (200, "ok")
            // goes out; for "/api/x" with prefixes "/" and "/api" it is the "/api" reply.
            if (StartsWith(request.uri, prefix) && prefix.size() >= longest) {
                reply = candidate;
                longest = prefix.size();
            }
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // Recorded only after the reply is chosen, so a blocking handler delays its own request's
        // appearance in Requests.
        m_requests.push_back(std::move(request));
    }
    // Notified after the lock is released; each waiter rechecks its own count.
    m_arrived.notify_all();
    return reply;
}

}  // namespace testsupport
