#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "EnvironmentProbe.h"
#include "ProbeSources.h"
#include "os/DisplayMonitors.h"
#include "tavrin2/Logger.h"

namespace statistics {

// One process's meeting statistics: the settings from initialisation and sign-in, the machine
// facts, the report client the events go through, and the probe whose watchers refresh the
// common attributes.
//
// The event and sign-in methods take the caller's C strings (a null one is refused) and return 1
// when carried out, 0 when refused. Threads: any thread may call them. Sign-in and each attribute
// refresh (the watchers' too) hold the object's mutex and hand the report client the whole new
// attribute set in one step; an event takes no lock of the object's, so it carries either the old
// set or the new one. A refresh reads the machine facts (the display server among them) before it
// takes the mutex and keeps them, signed in or not; a sign-in takes the facts kept last. So a
// display server that does not answer holds up that refresh alone, never an event or a sign-in;
// facts that changed nothing since the last refresh set no attribute again. The destructor stops
// the watchers before anything else goes, then flushes the report client.
class ParloStatistics {
public:
    using Fields = std::map<std::string, std::string>;

    // Null when the arguments are refused: brand or env out of range, or a null string.
    static std::unique_ptr<ParloStatistics> Create(int32_t brand, int32_t env, const char* clientVersion,
                                                   const char* clientFullVersion, const char* clientId,
                                                   const char* sdkVersion, const char* collector,
                                                   const char* spoolFolder, const char* appId,
                                                   ProbeSources sources);
    ~ParloStatistics();
    ParloStatistics(const ParloStatistics&) = delete;
    ParloStatistics& operator=(const ParloStatistics&) = delete;

    // Starts the probe's watchers (the address watcher watches the calling thread's network
    // namespace) and reads the facts a sign-in takes.
    void StartWatching();

    int UserLogin(const char* serviceLocation, const char* domainId, const char* domain, const char* userId,
                  const char* userName);
    int FeatureClick(const char* feature, const char* roomId, const char* conferenceId, int32_t roomType);
    int ConferenceStart(const char* roomId, const char* conferenceId, int32_t roomType);
    int VoipDeviceOpen(const char* clientDevice, const char* clientDeviceType, const char* roomId,
                       const char* conferenceId, int32_t roomType);
    int ShareDocChange(const char* docType, const char* roomId, const char* conferenceId, int32_t roomType);

    // The probe's change callback: reads and keeps the facts; refreshes the common attributes when
    // signed in and they changed.
    void OnEnvironmentChanged();

    // Sends through the report client's function for a numeric level: 0 fatal, 3 error,
    // 4 warning, 5 information, anything else debug.
    static void SendAtLevel(tavrin2::Logger& logger, int level, std::string_view event, Fields&& fields);

private:
    ParloStatistics(int32_t brand, int32_t env, ProbeSources sources);

    bool LoggedInLocked() const;
    bool HaveFacts();
    // Keeps `facts` unless newer ones are kept already; true when they differ from the kept ones.
    bool TakeFactsLocked(EnvironmentProbe::Facts&& facts);
    void RefreshCommonAttributesLocked();
    int SendEvent(tavrin2::Logger::StaticName event, Fields&& fields);

    std::mutex m_mutex;
    // Set under the mutex after the attributes of the sign-in are in place; events read it alone.
    std::atomic<bool> m_signedIn = false;
    bool m_initialized = false;  // set before the object is handed out, never changed after
    int32_t m_brand;
    int32_t m_env;
    std::string m_clientVersion;
    std::string m_clientFullVersion;
    std::string m_clientId;
    std::string m_sdkVersion;
    std::string m_serviceLocation;
    std::string m_domainId;
    std::string m_domain;
    std::string m_userId;
    std::string m_userName;
    bool m_deviceModelSet = false;
    EnvironmentProbe::Facts m_facts;  // serial 0 until the first refresh
    std::unique_ptr<tavrin2::Logger> m_logger;
    EnvironmentProbe m_probe;
};

}  // namespace statistics
