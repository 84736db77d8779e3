#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Environment.h"
#include "HTTPConnection.h"

// Posts one feedback report to the feedback address of the current server environment, with the
// session cookie and the host's request headers. Owns the connection of its last send until the next
// send or its end. One thread at a time; Send blocks for the request, which is bounded: the answer's
// body to kMaxAnswerBytes (status 63 past it), the whole request to the configured report deadline
// (status 28), and the cancel flag given at construction stops it (status 42).
class FeedbackAPI {
public:
    static constexpr int64_t kMaxAnswerBytes = int64_t{1} << 20;

    explicit FeedbackAPI(HTTPClient::CancelFlag cancel = nullptr);
    virtual ~FeedbackAPI();
    FeedbackAPI(const FeedbackAPI&) = delete;
    FeedbackAPI& operator=(const FeedbackAPI&) = delete;

    // `response` gets the outcome (status 200 when accepted); the body is the report as it is.
    void Send(HTTPClient::Response& response, const Environment& environment, const std::string& body);

private:
    HTTPClient::CancelFlag m_cancel;
    std::unique_ptr<HTTPClient::HTTPConnection> m_connection;
};
