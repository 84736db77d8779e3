#pragma once

#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A local HTTP server on 127.0.0.1 (port chosen by the system) standing in for the log storage and the
// feedback server. Records every request; answers 200 unless told otherwise for a path prefix.
class TestServer {
public:
    struct Request {
        std::string method;
        std::string uri;
        std::map<std::string, std::string> headers;  // names as sent
        std::string body;
    };

    TestServer();
    ~TestServer();

    std::string BaseUrl() const;
    // Answers requests whose path starts with `prefix` with `status`, after `delayMs`, with a "Location"
    // header when `location` is not empty.
    void SetReply(const std::string& prefix, int status, int delayMs = 0, const std::string& location = "");
    std::vector<Request> Requests() const;
    std::vector<Request> RequestsTo(const std::string& prefix) const;
    // Blocks up to `timeout` until `count` requests to `prefix` have arrived.
    bool WaitFor(const std::string& prefix, size_t count, std::chrono::milliseconds timeout) const;

    // Used by the request handler.
    struct Reply {
        int status = 200;
        int delayMs = 0;
        std::string location;
    };
    Reply Record(Request request);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<Request> m_requests;
    std::map<std::string, Reply> m_replies;
    // The server's connection threads are ours, so none outlives the server.
    Poco::ThreadPool m_threads{2, 8};
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    int m_port = 0;
};
