/*
 * Implements the stub collector's HTTP handler. Answer turns the test server's request into a
 * Request, Receive records it and chooses the reply, and Answer then builds the wire reply and its
 * headers. One mutex guards the script, the refusal rules, the recorded requests, the arrival
 * times and the held flag. m_changed wakes WaitForRequests on each arrival, and wakes held
 * handlers on Release or at destruction.
 */
#include "CollectorStub.h"

#include <algorithm>

CollectorStub::CollectorStub(bool otlp)
    : m_otlp(otlp),
      m_server([this](const testsupport::TestHttpServer::Request& request) { return Answer(request); }) {}

CollectorStub::~CollectorStub() {
    {
        std::lock_guard lock(m_mutex);
        // Setting closing releases any held handler before m_server, the last member, is torn
        // down.
        m_closing = true;
    }
    m_changed.notify_all();
}

std::string CollectorStub::Address() const {
    return "http://127.0.0.1:" + std::to_string(m_server.Port()) + (m_otlp ? "/v1/logs" : "/events");
}

void CollectorStub::Script(std::deque<int> statuses) {
    std::deque<Reply> replies;
    // Each status gets an empty body, so a 2xx status still gets the default acknowledgement.
    for (const int status : statuses) replies.push_back(Reply{status, "", "", ""});
    Script(std::move(replies));
}

void CollectorStub::Script(std::deque<Reply> replies) {
    std::lock_guard lock(m_mutex);
    m_replies = std::move(replies);
}

void CollectorStub::RefuseBodiesContaining(std::string text) {
    std::lock_guard lock(m_mutex);
    m_refused = std::move(text);
}

void CollectorStub::RefuseBodiesLargerThan(std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_largest = bytes;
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
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

std::vector<std::string> CollectorStub::Bodies() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> bodies;
    for (const auto& request : m_requests) bodies.push_back(request.body);
    return bodies;
}

std::vector<CollectorStub::Request> CollectorStub::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

CollectorStub::Reply CollectorStub::Receive(Request request) {
    std::unique_lock lock(m_mutex);
    m_arrivals.push_back(std::chrono::steady_clock::now());
    // An empty refused text turns this check off, and a zero size limit turns off the next one.
    const bool refused = !m_refused.empty() && request.body.find(m_refused) != std::string::npos;
    // The lines are counted before the request is moved into m_requests.
    const auto lines = std::count(request.body.begin(), request.body.end(), '\n');
    const bool tooLarge = m_largest != 0 && request.body.size() > m_largest;
    m_requests.push_back(std::move(request));
    m_changed.notify_all();
    // A held request waits at most 30 seconds and is then answered anyway.
    m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !m_held || m_closing; });
    // A refused body is answered 400 before the size check, and neither refusal uses up a scripted
    // reply.
    if (refused) return Reply{400, "", "", ""};
    if (tooLarge) return Reply{413, "", "", ""};
    Reply reply;
    if (!m_replies.empty()) {
        reply = std::move(m_replies.front());
        m_replies.pop_front();
    }
    // For example, a 3-line body with the script used up gets the default 200 and {"accepted":3}.
    if (reply.status / 100 == 2 && reply.body.empty())
        reply.body = m_otlp ? "{}" : "{\"accepted\":" + std::to_string(lines) + "}";
    return reply;
}

testsupport::TestHttpServer::Reply CollectorStub::Answer(
    const testsupport::TestHttpServer::Request& request) {
    const Reply reply = Receive({request.body, request.Header("Content-Encoding")});
    testsupport::TestHttpServer::Reply answer{reply.status, reply.body, {}};
    if (!reply.retryAfter.empty()) answer.headers.emplace_back("Retry-After", reply.retryAfter);
    // Content-Type is sent only with a body, defaulting to application/json.
    if (!reply.body.empty()) {
        answer.headers.emplace_back("Content-Type",
                                    reply.contentType.empty() ? "application/json" : reply.contentType);
    }
    return answer;
}
