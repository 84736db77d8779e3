#pragma once

#include <memory>
#include <string>

#include "Environment.h"
#include "HTTPConnection.h"

namespace Skein {

// One poll of the command server for the pending command of a ticket. Owns at most one connection,
// made for a request and kept until the next request or the object's end. One thread at a time;
// blocks for the duration of the request.
class GetCommandAPI {
public:
    GetCommandAPI() = default;
    GetCommandAPI(const GetCommandAPI&) = delete;
    GetCommandAPI& operator=(const GetCommandAPI&) = delete;
    virtual ~GetCommandAPI() = default;

    // GETs the command address with "?ticketId=" + ticketId, sending the environment's cookie and
    // request headers. Transport failures come back as the response's status (see HTTPConnection).
    HTTPClient::Response Request(const Environment& environment, const std::string& ticketId);

private:
    std::unique_ptr<HTTPClient::HTTPConnection> m_connection;
};

}  // namespace Skein
