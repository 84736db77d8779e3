#pragma once

#include <cstdint>
#include <map>
#include <string>

// Trace record of one finished transfer, handed to an APITracer.
struct RequestDetailInfo {
    std::string m_method;
    std::string m_effectiveUrl;
    std::string m_destIp;
    std::string m_cachedEffectiveUrl;
    int32_t m_port = 0;
    int64_t m_totalTime = 0;  // microseconds, like the four below
    int64_t m_nameLookupTime = 0;
    int64_t m_connectTime = 0;
    int64_t m_appConnectTime = 0;
    int64_t m_preTransferTime = 0;
    double m_uploadLength = 0;
    double m_downloadLength = 0;
    std::map<std::string, std::string> m_requestHeaders;
    std::string m_postData;
    std::string m_contentType;
    int64_t m_httpCode = -1;
    std::map<std::string, std::string> m_responseHeaders;
    std::string m_responseBody;
};
