#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/TestHttpServer.h"

// A collector on 127.0.0.1 (port chosen by the system) for the logger's tests that need what the
// reference server does not do: it records every POST body (as received, and its headers) with its
// arrival time and answers with the scripted replies in order, or 400 for a body holding the
// refused text (413 for a body beyond the size limit, when set). Once the script is used up, and for a
// scripted reply without a body, a 2xx acknowledges the whole body: {"accepted": <its lines>}, or {} when the
// stub plays an OTLP collector. While held, requests wait inside the handler until `Release` (or the stub's
// end). A collector's protocol over the common test server.
class CollectorStub {
public:
    struct Reply {
        int status = 200;
        std::string contentType;  // with a body; application/json when empty
        std::string body;
        std::string retryAfter;  // the Retry-After header, when not empty
    };
    struct Request {
        std::string body;
        std::string contentEncoding;
    };

    explicit CollectorStub(bool otlp = false);
    ~CollectorStub();

    std::string Address() const;
    void Script(std::deque<int> statuses);
    void Script(std::deque<Reply> replies);
    void RefuseBodiesContaining(std::string text);
    // Answers 413 to bodies of more bytes.
    void RefuseBodiesLargerThan(std::size_t bytes);
    void Hold();
    void Release();
    // Waits (at most `timeout`) until at least `count` requests have arrived.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<std::string> Bodies() const;
    std::vector<Request> Requests() const;
    std::vector<std::chrono::steady_clock::time_point> ArrivalTimes() const;

private:
    Reply Receive(Request request);
    testsupport::TestHttpServer::Reply Answer(const testsupport::TestHttpServer::Request& request);

    const bool m_otlp;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Reply> m_replies;
    std::vector<Request> m_requests;
    std::vector<std::chrono::steady_clock::time_point> m_arrivals;
    std::string m_refused;
    std::size_t m_largest = 0;
    bool m_held = false;
    bool m_closing = false;
    // Last, so that it stops (and no handler runs) before the members above go.
    testsupport::TestHttpServer m_server;
};
