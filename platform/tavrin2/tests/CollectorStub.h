#pragma once

#include <Poco/Net/HTTPServer.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A collector on 127.0.0.1 (port chosen by the system) for the logger's tests that need what the
// reference server does not do: it records every POST body with its arrival time and answers with
// the scripted statuses in order (200 once the script is used up), or 400 for a body holding the
// refused text. While held, requests wait inside the handler until `Release` (or the stub's end).
class CollectorStub {
public:
    CollectorStub();
    ~CollectorStub();

    std::string Address() const;
    void Script(std::deque<int> statuses);
    void RefuseBodiesContaining(std::string text);
    void Hold();
    void Release();
    // Waits (at most `timeout`) until at least `count` requests have arrived.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<std::string> Bodies() const;
    std::vector<std::chrono::steady_clock::time_point> ArrivalTimes() const;

    // Called by the handler.
    int Receive(std::string body);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<int> m_statuses;
    std::vector<std::string> m_bodies;
    std::vector<std::chrono::steady_clock::time_point> m_arrivals;
    std::string m_refused;
    bool m_held = false;
    bool m_closing = false;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};
