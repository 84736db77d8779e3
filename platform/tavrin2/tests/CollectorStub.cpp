#include "CollectorStub.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <sstream>

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(CollectorStub& stub) : m_stub(stub) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        std::ostringstream body;
        Poco::StreamCopier::copyStream(request.stream(), body);
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(m_stub.Receive(body.str())));
        response.setContentLength(0);
        response.send();
    }

private:
    CollectorStub& m_stub;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(CollectorStub& stub) : m_stub(stub) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(m_stub);
    }

private:
    CollectorStub& m_stub;
};

}  // namespace

CollectorStub::CollectorStub() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket, params);
    m_server->start();
}

CollectorStub::~CollectorStub() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    m_server->stopAll(true);
}

std::string CollectorStub::Address() const {
    return "http://127.0.0.1:" + std::to_string(m_server->port()) + "/events";
}

void CollectorStub::Script(std::deque<int> statuses) {
    std::lock_guard lock(m_mutex);
    m_statuses = std::move(statuses);
}

void CollectorStub::RefuseBodiesContaining(std::string text) {
    std::lock_guard lock(m_mutex);
    m_refused = std::move(text);
}

std::vector<std::chrono::steady_clock::time_point> CollectorStub::ArrivalTimes() const {
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

void CollectorStub::Hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void CollectorStub::Release() {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_changed.notify_all();
}

bool CollectorStub::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_bodies.size() >= count; });
}

std::vector<std::string> CollectorStub::Bodies() const {
    std::lock_guard lock(m_mutex);
    return m_bodies;
}

int CollectorStub::Receive(std::string body) {
    std::unique_lock lock(m_mutex);
    m_arrivals.push_back(std::chrono::steady_clock::now());
    const bool refused = !m_refused.empty() && body.find(m_refused) != std::string::npos;
    m_bodies.push_back(std::move(body));
    m_changed.notify_all();
    m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !m_held || m_closing; });
    if (refused) return 400;
    if (m_statuses.empty()) return 200;
    const int status = m_statuses.front();
    m_statuses.pop_front();
    return status;
}
