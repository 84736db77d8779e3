/*
 * Builds a fresh connection for each report, applies the answer cap, the report deadline and the
 * cancel flag, adds the cookie and identity headers, then posts the JSON body to the feedback
 * address.
 */
#include "FeedbackAPI.h"

#include <utility>

#include "HTTPConnection.h"
#include "SkeinConfiguration.h"
#include "SkeinEnv.h"
#include "StringConvert.h"
#include "net/IdentityHeaders.h"

FeedbackAPI::FeedbackAPI(HTTPClient::CancelFlag cancel) : m_cancel(std::move(cancel)) {}

FeedbackAPI::~FeedbackAPI() = default;

void FeedbackAPI::Send(HTTPClient::Response& response, const Environment& environment,
                       const std::string& body) {
    // The address is read from the server host on every call, not kept between sends.
    const std::string address = SkeinEnv::g_serverHost.GetFeedbackUrl();
    // Replacing the member drops the previous send's connection; the new one lives until the next
    // Send or this object's end.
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
    m_connection->AppendHeader("Content-Type", "application/json;charset=UTF-8");
    // The outcome, including any limit or cancel status, reaches the caller only through
    // `response`.
    response = m_connection->POST(address, body);
}
