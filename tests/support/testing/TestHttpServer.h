#pragma once

#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A real HTTP server on 127.0.0.1 with a port picked by the system, standing in for a peer that a
// test plays. It records every request and answers it with the handler's reply when one is given,
// else with the reply set for the longest matching path prefix, else 200 "ok". The handler runs on
// the server's own threads and may block; whatever it waits for must let it go before the object
// ends. Stops in the destructor, which waits for every request under way.
class TestHttpServer {
public:
    struct Request {
        std::string method;
        std::string uri;
        std::vector<std::pair<std::string, std::string>> headers;  // in the order received
        std::string body;
        std::chrono::steady_clock::time_point arrival;

        std::string Header(const std::string& name) const;  // first value, case-insensitive; "" if absent
    };

    struct Reply {
        int status = 200;
        std::string body = "ok";
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::milliseconds delay{0};  // before the answer goes out
    };

    struct Options {
        // Without keep-alive every answer closes its connection.
        bool keepAlive = true;
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit TestHttpServer(Handler handler = nullptr);
    explicit TestHttpServer(Options options);
    TestHttpServer(Handler handler, Options options);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t Port() const { return m_port; }
    std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

    // Answers requests whose path starts with `prefix` with `reply` (when there is no handler).
    void SetReply(const std::string& prefix, Reply reply);
    std::vector<Request> Requests() const;
    std::vector<Request> RequestsTo(const std::string& prefix) const;
    // Blocks up to `timeout` until `count` requests to `prefix` have arrived.
    bool WaitForRequests(const std::string& prefix, size_t count, std::chrono::milliseconds timeout) const;

    // Used by the request handler: records `request` and picks its reply.
    Reply Receive(Request request);

private:
    const Handler m_handler;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<Request> m_requests;
    std::map<std::string, Reply> m_replies;
    // The server's connection threads are ours, so none outlives the server.
    Poco::ThreadPool m_threads{2, 8};
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    uint16_t m_port = 0;
};

}  // namespace testsupport
