/*
 * A local HTTP server that a test drives from its own thread while a background thread serves
 * connections one at a time. Answer sets the reply for later requests, and Requests returns a copy
 * of every request seen so far; both share one mutex with the serving thread. The server reads
 * only up to the blank line after the headers, records the request, replies with the status and
 * body current at that moment, and closes.
 */
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace helpertest {

// A command server on 127.0.0.1 for the helper's poll: answers every request with the status and
// body it is given and keeps each request's raw text (request line and headers, in the order sent).
// Its thread is stopped and joined by the destructor.
class LocalCommandServer {
public:
    // Port 0 lets the system choose a free port, which BaseUrl reads back from the socket. The
    // thread starts in the body, once every member, the mutex and the request list included, has
    // been constructed.
    LocalCommandServer() : m_socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    // Stop and join happen in the body, before any member is destroyed, so Serve never touches a
    // destroyed socket or mutex.
    ~LocalCommandServer() {
        m_thread.request_stop();
        m_thread.join();
    }
    LocalCommandServer(const LocalCommandServer&) = delete;
    LocalCommandServer& operator=(const LocalCommandServer&) = delete;

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_socket.address().port()); }

    void Answer(int status, const std::string& body) {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = body;
    }
    std::vector<std::string> Requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void Serve(std::stop_token stop) {
        // Polling in 50 ms slices rather than blocking in accept lets a stop request be noticed
        // within about 50 ms.
        const Poco::Timespan slice(0, 50 * 1000);
        while (!stop.stop_requested()) {
            try {
                if (!m_socket.poll(slice, Poco::Net::Socket::SELECT_READ)) {
                    continue;
                }
                Poco::Net::StreamSocket connection = m_socket.acceptConnection();
                connection.setReceiveTimeout(Poco::Timespan(5, 0));
                std::string request;
                char buffer[4096];
                // Reads until the blank line that ends the headers; a request body is never read.
                // A peer that closes early leaves a partial request, which is still recorded.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int received = connection.receiveBytes(buffer, sizeof(buffer));
                    if (received <= 0) {
                        break;
                    }
                    request.append(buffer, static_cast<size_t>(received));
                }
                int status;
                std::string body;
                {
                    // Status and body are copied under the lock, so an Answer from the test thread
                    // affects only later connections, never half of this reply.
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                    status = m_status;
                    body = m_body;
                }
                // Content-Length plus Connection: close and the send shutdown tell the client
                // where the body ends.
                const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                             " Answer\r\nContent-Length: " + std::to_string(body.size()) +
                                             "\r\nConnection: close\r\n\r\n" + body;
                connection.sendBytes(response.data(), static_cast<int>(response.size()));
                connection.shutdownSend();
            } catch (...) {
            }
        }
    }

    // Bound in the constructor's initializer list, before the thread that serves it starts.
    Poco::Net::ServerSocket m_socket;
    mutable std::mutex m_mutex;
    // Until Answer is called, every request gets 204 with an empty body.
    int m_status = 204;
    std::string m_body;
    std::vector<std::string> m_requests;
    std::jthread m_thread;
};

}  // namespace helpertest
