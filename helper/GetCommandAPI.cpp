/*
 * Sends one command poll. It opens a fresh connection, caps the answer body, sets the report
 * deadline and the cancel flag, then adds the cookie and identity headers before the GET.
 */
#include "GetCommandAPI.h"

#include "SkeinConfiguration.h"
#include "SkeinEnv.h"
#include "StringConvert.h"
#include "net/IdentityHeaders.h"

namespace Skein {

HTTPClient::Response GetCommandAPI::Request(const Environment& environment, const std::string& ticketId) {
    // The ticket id is our own SHA-1 digest in hexadecimal: nothing in it needs escaping.
    const std::string url = SkeinEnv::g_serverHost.GetCommandUrl() + "?ticketId=" + ticketId;
    // Assigning a new connection destroys the one from the previous request, so only the latest is
    // kept.
    m_connection = std::make_unique<HTTPClient::HTTPConnection>("");
    m_connection->Connect();
    HTTPClient::RequestLimits limits;
    limits.maxBodyBytes = kMaxAnswerBytes;
    limits.deadline = SkeinConfiguration::GetRequestDeadlines().report;
    m_connection->SetLimits(limits);
    m_connection->SetCancelFlag(m_cancel);
    m_connection->SetCookie(WStringToString(environment.cookie));
    for (const auto& header : net::IdentityHeaders::ForApi(environment)) {
        m_connection->AppendHeader(header.name, header.value);
    }
    return m_connection->GET(url);
}

}  // namespace Skein
