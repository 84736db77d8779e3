/*
 * Builds the timing text for an attempt that just ended from libcurl's microsecond counters, and
 * rate-limits the detailed form. Compose always returns a line for file transfers. For other
 * requests it first tests slowness and only then asks IsAllowed, which also counts the text. The
 * limiter keeps process-wide static state under one mutex.
 */
#include "SlowRequestLog.h"

#include <chrono>
#include <utility>
#include <vector>

#include "HttpHead.h"
#include "RequestFile.h"

namespace {

constexpr int64_t kWindowMicros = 60000000;
constexpr int64_t kSilenceMicros = 600000000;
constexpr int32_t kMaxPerWindow = 60;

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t InfoOff(CURL* handle, CURLINFO info) {
    curl_off_t value = 0;
    // A counter libcurl cannot report reads as 0, which Compose treats as a slow app connect.
    if (curl_easy_getinfo(handle, info, &value) != CURLE_OK) return 0;
    return static_cast<int64_t>(value);
}

}  // namespace

std::mutex SlowRequestLog::m_ThresholdMutex;
int64_t SlowRequestLog::m_ThresholdStartST = 0;
int64_t SlowRequestLog::m_ThresholdSleepStartST = 0;
int32_t SlowRequestLog::m_ThresholdCount = 0;

std::string SlowRequestLog::Compose(CURL* handle, const HttpHead& head, const RequestFile* file,
                                    bool laterAttempt) {
    int64_t appConnect = InfoOff(handle, CURLINFO_APPCONNECT_TIME_T);
    int64_t total = InfoOff(handle, CURLINFO_TOTAL_TIME_T);
    if (file != nullptr) {
        return "File " + file->GetFileName() + " connection cost " + std::to_string(appConnect) +
               " microsecond" + (file->IsDownload() ? ", download cost " : ", upload cost ") +
               std::to_string(total) + " microsecond";
    }
    // Subtracting 1 makes exactly 500000 microseconds count as slow. An app connect time of 0
    // means no TLS handshake took place.
    bool slow = appConnect > kSlowAppConnectMicros - 1 || appConnect == 0 || total > kSlowTotalMicros;
    // Slowness is tested first, so fast requests do not use up the quota.
    if (!slow || !IsAllowed()) return {};
    return Detailed(handle, head, laterAttempt);
}

std::string SlowRequestLog::Detailed(CURL* handle, const HttpHead& head, bool laterAttempt) {
    std::vector<std::string> lines;
    lines.push_back("Client request id: " + head.m_requestId);
    if (head.m_bApplyTimeout) {
        lines.push_back("request transfer timeout limit: " + std::to_string(head.m_timeout) + " second.");
        lines.push_back("request connect timeout limit: " + std::to_string(head.m_connectTimeout) +
                        " second.");
    }
    // A later attempt leaves out the threshold, URL, verb and post data.
    if (!laterAttempt) {
        lines.push_back("Http request cost reach warning threshold - app connection[" +
                        std::to_string(kSlowAppConnectMicros) + " microsecond] - total cost[" +
                        std::to_string(kSlowTotalMicros) + " microsecond]");
        lines.push_back("Client request: " + head.m_url);
        lines.push_back("request type: " + std::to_string(static_cast<int>(head.m_verb)));
        if (!head.m_postData.empty()) lines.push_back("request post data: " + head.m_postData);
    }
    lines.push_back("request total cost time: " + std::to_string(InfoOff(handle, CURLINFO_TOTAL_TIME_T)) +
                    " microseconds");
    const std::pair<const char*, CURLINFO> timings[] = {
        {"request dns time: ", CURLINFO_NAMELOOKUP_TIME_T},
        {"request connect time: ", CURLINFO_CONNECT_TIME_T},
        {"request app connection time: ", CURLINFO_APPCONNECT_TIME_T},
        {"request pretransfer time: ", CURLINFO_PRETRANSFER_TIME_T},
        {"request start transfer time: ", CURLINFO_STARTTRANSFER_TIME_T},
        {"request redirect time: ", CURLINFO_REDIRECT_TIME_T},
    };
    for (const auto& [label, info] : timings) {
        lines.push_back(label + std::to_string(InfoOff(handle, info)) + " microseconds");
    }
    std::string text;
    // Lines are joined with newlines, with none at the end.
    for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    return text;
}

bool SlowRequestLog::IsAllowed() {
    std::lock_guard lock(m_ThresholdMutex);
    int64_t now = NowMicros();
    // Once ten minutes have passed since the silence began, the counters start a fresh window.
    if (m_ThresholdSleepStartST > 0) {
        if (now - m_ThresholdSleepStartST < kSilenceMicros) return false;
        m_ThresholdSleepStartST = 0;
        m_ThresholdCount = 0;
        m_ThresholdStartST = now;
    }
    // With a start of 0, the first call always opens a new window.
    if (now - m_ThresholdStartST > kWindowMicros) {
        m_ThresholdCount = 0;
        m_ThresholdStartST = now;
    }
    // The first 60 calls in a window return true. The 61st starts the silence, and every call
    // returns false for the next 600 seconds.
    if (++m_ThresholdCount <= kMaxPerWindow) return true;
    m_ThresholdSleepStartST = now;
    return false;
}

void SlowRequestLog::Reset() {
    std::lock_guard lock(m_ThresholdMutex);
    m_ThresholdStartST = 0;
    m_ThresholdSleepStartST = 0;
    m_ThresholdCount = 0;
}
