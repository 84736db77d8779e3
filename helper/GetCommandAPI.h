#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Environment.h"
#include "HTTPConnection.h"

namespace Skein {

// One poll of the command server for the pending command of a ticket. Owns at most one connection,
// made for a request and kept until the next request or the object's end. One thread at a time;
// blocks for the duration of the request, which is bounded: an answer over kMaxAnswerBytes (as
// written, after decoding) ends it with status 63, the configured report deadline
// (SkeinConfiguration::GetRequestDeadlines) with 28, and the cancel flag given at construction with 42.
class GetCommandAPI {
public:
    static constexpr int64_t kMaxAnswerBytes = int64_t{1} << 20;

    explicit GetCommandAPI(HTTPClient::CancelFlag cancel = nullptr) : m_cancel(std::move(cancel)) {}
    GetCommandAPI(const GetCommandAPI&) = delete;
    GetCommandAPI& operator=(const GetCommandAPI&) = delete;
    virtual ~GetCommandAPI() = default;

    // GETs the command address with "?ticketId=" + ticketId, sending the environment's cookie and
    // request headers. Transport failures come back as the response's status (see HTTPConnection).
    HTTPClient::Response Request(const Environment& environment, const std::string& ticketId);

private:
    HTTPClient::CancelFlag m_cancel;
    std::unique_ptr<HTTPClient::HTTPConnection> m_connection;
};

}  // namespace Skein
