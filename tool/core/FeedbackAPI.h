#pragma once

#include <memory>
#include <string>

#include "Environment.h"

namespace HTTPClient {
class HTTPConnection;
struct Response;
}  // namespace HTTPClient

// Posts one feedback report to the feedback address of the current server environment, with the
// session cookie and the host's request headers. Owns the connection of its last send until the next
// send or its end. One thread at a time; Send blocks for the request.
class FeedbackAPI {
public:
    FeedbackAPI();
    virtual ~FeedbackAPI();
    FeedbackAPI(const FeedbackAPI&) = delete;
    FeedbackAPI& operator=(const FeedbackAPI&) = delete;

    // `response` gets the outcome (status 200 when accepted); the body is the report as it is.
    void Send(HTTPClient::Response& response, const Environment& environment, const std::string& body);

private:
    std::unique_ptr<HTTPClient::HTTPConnection> m_connection;
};
